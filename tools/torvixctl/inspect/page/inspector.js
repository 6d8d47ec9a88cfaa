// The inspector's page: plain JavaScript, no framework, no build step. Every
// helper request goes through call(), which sends one at a time: a request
// waits for the answer to the one before.
'use strict';

const $ = (id) => document.getElementById(id);

const state = {
  windows: [],      // {bundleId, appName, window, selector}
  current: null,    // the window shown
  nodes: [],        // element.tree's nodes of the current window
  capture: null,    // screen.capture's result for the picture: bounds and pixel size
  selected: -1,     // index into nodes
  target: null,     // {selector, snapshot}: what Check and Act work on
  hover: -1,
  pick: false,
  recordingId: null,
  events: [],       // capture events of the current recording
};

// ----- talking to the server -------------------------------------------------

class ServerError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

let queue = Promise.resolve();
let waiting = 0;

// Sends one request to the helper through the server; resolves to
// {request, answer} with the helper's answer line as it wrote it (ok or not),
// rejects with a ServerError when the server did not get an answer.
function call(method, params = {}) {
  const run = async () => {
    setStatus(`${method}…`, 'busy');
    const response = await fetch('api/call', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({method, params}),
    });
    let body;
    try {
      body = await response.json();
    } catch (error) {
      throw new ServerError('bad_response', `the server answered ${response.status} without JSON`);
    }
    if (!response.ok) throw new ServerError(body.error.code, body.error.message);
    return body;
  };
  setWaiting(waiting + 1);
  const result = queue.then(run, run).finally(() => {
    setWaiting(waiting - 1);
    if (waiting === 0 && $('status').className === 'busy') setStatus('ready', '');
  });
  queue = result.catch(() => {});
  return result;
}

// The result of a successful answer; otherwise shows the failure and throws.
async function ask(method, params) {
  const {answer} = await call(method, params);
  if (!answer.ok) throw new HelperFailure(method, answer.error);
  return answer.result;
}

class HelperFailure extends Error {
  constructor(method, error) {
    super(`${method}: ${error.code}: ${error.message}`);
    this.error = error;
  }
}

// The number of requests sent or waiting to be, also on the page's body
// (data-pending) for anyone who waits for the page to settle.
function setWaiting(count) {
  waiting = count;
  document.body.dataset.pending = String(count);
}

function setStatus(text, kind) {
  const status = $('status');
  status.textContent = text;
  status.className = kind;
}

function report(error) {
  setStatus(error.message, 'error');
}

// ----- small helpers -----------------------------------------------------------

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'class') node.className = value;
    else if (key.startsWith('data-')) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) {
    if (child !== null && child !== undefined) {
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
  }
  return node;
}

const pretty = (value) => JSON.stringify(value, null, 2);
const quoted = (text) => JSON.stringify(text);
const hasArea = (frame) => frame && frame.width > 0 && frame.height > 0;
const contains = (frame, x, y) =>
  x >= frame.x && y >= frame.y && x < frame.x + frame.width && y < frame.y + frame.height;
const sameFrame = (a, b) =>
  a && b && ['x', 'y', 'width', 'height'].every((key) => Math.abs(a[key] - b[key]) < 0.5);

// "AXButton "Save" #save-button" for a snapshot.
function describeSnapshot(snapshot) {
  if (!snapshot) return 'no element';
  let text = snapshot.role;
  if (snapshot.subrole) text += `/${snapshot.subrole}`;
  const name = snapshot.title || snapshot.description;
  if (name) text += ` ${quoted(name)}`;
  if (snapshot.identifier) text += ` #${snapshot.identifier}`;
  return text;
}

// ----- applications and windows ------------------------------------------------

// The window segment that picks this window out among its application's
// windows: role, subrole and title (when it has one that is not hidden), and
// its position among the windows of that kind when the title does not tell
// it apart.
function windowSelector(bundleId, window, all) {
  const segment = {role: window.role || 'AXWindow'};
  if (window.subrole) segment.subrole = window.subrole;
  const titled = window.title !== '' && window.title !== '<redacted>';
  if (titled) segment.title = window.title;
  const sameKind = all.filter((w) => (w.role || 'AXWindow') === segment.role &&
                                     (w.subrole || '') === (window.subrole || ''));
  const sameTitle = sameKind.filter((w) => w.title === window.title);
  if ((!titled && sameKind.length > 1) || sameTitle.length > 1) {
    segment.siblingIndex = sameKind.indexOf(window);
  }
  return {bundleId, window: segment};
}

// An application's windows: window.get with a window segment that only says
// "a window" answers the one window, or fails as ambiguous listing them all.
async function windowsOf(bundleId) {
  const {answer} = await call('window.get', {selector: {bundleId, window: {role: 'AXWindow'}}});
  if (answer.ok) return [answer.result.window];
  const error = answer.error;
  if (error.code === 'element_ambiguous' && error.details && Array.isArray(error.details.candidates)) {
    return error.details.candidates;
  }
  throw new HelperFailure('window.get', error);
}

async function loadWindows() {
  const targets = await ask('capture.targets', {includePreview: false});
  const applications = [...targets.applications].sort((a, b) => a.zOrder - b.zOrder);
  const list = $('windows');
  list.replaceChildren();
  state.windows = [];
  for (const target of applications) {
    const bundleId = target.application.bundleId;
    const item = element('li', {}, element('div', {class: 'app'}, target.label || bundleId || '?'));
    list.append(item);
    if (!bundleId) {
      item.append(element('div', {class: 'problem'}, 'no bundle identifier: no selector reaches it'));
      continue;
    }
    let windows;
    try {
      windows = await windowsOf(bundleId);
    } catch (error) {
      item.append(element('div', {class: 'problem'}, error.message));
      continue;
    }
    const sublist = element('ul');
    item.append(sublist);
    for (const window of windows) {
      const entry = {
        bundleId, appName: target.label, window, selector: windowSelector(bundleId, window, windows),
      };
      state.windows.push(entry);
      const button = element('button', {type: 'button', 'data-bundle': bundleId,
                                        'data-window': window.windowId || ''},
                             window.title || '(untitled)');
      button.addEventListener('click', () => showWindow(entry).catch(report));
      entry.button = button;
      sublist.append(element('li', {}, button));
    }
  }
}

// The window to show first: the frontmost application's focused window.
function firstWindow() {
  return state.windows.find((entry) => entry.window.focused) || state.windows[0] || null;
}

// ----- the picture and the tree ----------------------------------------------

async function showWindow(entry) {
  state.current = entry;
  for (const other of state.windows) other.button.classList.toggle('current', other === entry);
  $('window-title').textContent = `${entry.appName}: ${entry.window.title || '(untitled)'}`;
  await refreshView();
}

// Reads the tree and the picture of the current window again and keeps the
// selection on the same element (by its selector) when it is still there.
async function refreshView() {
  const entry = state.current;
  if (!entry) return;
  const keep = state.selected >= 0 ? JSON.stringify(state.nodes[state.selected].selector) : null;
  const tree = await ask('element.tree', {
    selector: entry.selector, maxDepth: 16, maxNodes: 2000,
    includeOffscreen: $('offscreen').checked,
  });
  const capture = entry.window.windowId
    ? {target: 'window', windowId: entry.window.windowId, imageFormat: 'png'}
    : {target: 'element', selector: entry.selector, imageFormat: 'png'};
  const picture = await ask('screen.capture', capture);
  state.nodes = tree.nodes;
  state.capture = picture;
  state.hover = -1;
  $('tree-summary').textContent =
    `${tree.count} nodes` + (tree.truncated ? ', cut short' : '') +
    (tree.depthLimited ? ', deeper nodes left out' : '');
  drawPicture();
  drawTree();
  const again = keep ? state.nodes.findIndex((node) => JSON.stringify(node.selector) === keep) : -1;
  if (again >= 0) markSelected(again);
  else if (state.selected >= 0) clearSelection();
}

function drawPicture() {
  const picture = state.capture;
  const shot = $('shot');
  shot.src = `data:image/${picture.format};base64,${picture.data}`;
  shot.dataset.width = picture.width;
  const b = picture.bounds;
  const scale = picture.width / b.width;
  $('scale').textContent = `${picture.width}×${picture.height} px showing ${b.width}×${b.height} ` +
                           `points at (${b.x}, ${b.y}), ${scale.toFixed(2)} px per point`;
  const frames = $('frames');
  frames.replaceChildren();
  state.nodes.forEach((node, index) => {
    if (!hasArea(node.bounds)) return;
    const frame = element('div', {class: 'frame', 'data-index': index});
    placeFrame(frame, node.bounds);
    frames.append(frame);
  });
}

// Frames are in screen points, the picture shows `bounds`: place by fractions
// of it, so the overlay follows the picture at whatever size it is shown.
function placeFrame(frame, rect) {
  const b = state.capture.bounds;
  frame.style.left = `${((rect.x - b.x) / b.width) * 100}%`;
  frame.style.top = `${((rect.y - b.y) / b.height) * 100}%`;
  frame.style.width = `${(rect.width / b.width) * 100}%`;
  frame.style.height = `${(rect.height / b.height) * 100}%`;
}

// The screen point under a mouse event on the picture.
function pointOf(event) {
  const box = $('picture').getBoundingClientRect();
  const b = state.capture.bounds;
  return {
    x: Math.round((b.x + ((event.clientX - box.left) / box.width) * b.width) * 10) / 10,
    y: Math.round((b.y + ((event.clientY - box.top) / box.height) * b.height) * 10) / 10,
  };
}

// The node whose frame holds the point, the smallest when frames nest.
function nodeAt(point) {
  let best = -1;
  let bestArea = Infinity;
  state.nodes.forEach((node, index) => {
    if (!hasArea(node.bounds) || !contains(node.bounds, point.x, point.y)) return;
    const area = node.bounds.width * node.bounds.height;
    if (area <= bestArea) {
      best = index;
      bestArea = area;
    }
  });
  return best;
}

function nodeLabel(node) {
  const parts = [element('span', {class: 'role'}, node.controlType)];
  if (node.className) parts.push(element('span', {class: 'role'}, `/${node.className}`));
  if (node.name) parts.push(` ${quoted(node.name)}`);
  if (node.automationId) parts.push(' ', element('span', {class: 'id'}, `#${node.automationId}`));
  if (node.value !== null && node.value !== undefined) {
    parts.push(' ', element('span', {class: 'value'}, `= ${quoted(node.value)}`));
  }
  if (node.isPassword) parts.push(' ', element('span', {class: 'tag'}, `(${node.passwordState})`));
  if (!node.isEnabled) parts.push(' ', element('span', {class: 'tag'}, '(disabled)'));
  if (node.isOffscreen) parts.push(' ', element('span', {class: 'tag'}, '(off screen)'));
  return parts;
}

function drawTree() {
  const children = state.nodes.map(() => []);
  const roots = [];
  state.nodes.forEach((node, index) => {
    if (node.parent >= 0) children[node.parent].push(index);
    else roots.push(index);
  });
  const build = (index) => {
    const row = element('span', {class: 'node', role: 'treeitem', 'data-index': index},
                        ...nodeLabel(state.nodes[index]));
    const item = element('li', {}, row);
    if (children[index].length) item.append(element('ul', {}, ...children[index].map(build)));
    return item;
  };
  $('tree').replaceChildren(...roots.map(build));
}

function rowOf(index) { return $('tree').querySelector(`.node[data-index="${index}"]`); }
function frameOf(index) { return $('frames').querySelector(`.frame[data-index="${index}"]`); }

function setHover(index) {
  if (index === state.hover) return;
  for (const old of document.querySelectorAll('.hover')) old.classList.remove('hover');
  state.hover = index;
  if (index < 0) return;
  rowOf(index)?.classList.add('hover');
  frameOf(index)?.classList.add('hover');
}

function markSelected(index) {
  for (const old of document.querySelectorAll('.selected')) old.classList.remove('selected');
  for (const old of document.querySelectorAll('.picked')) old.remove();
  state.selected = index;
  const row = rowOf(index);
  row?.classList.add('selected');
  row?.scrollIntoView({block: 'nearest'});
  frameOf(index)?.classList.add('selected');
}

function clearSelection() {
  for (const old of document.querySelectorAll('.selected')) old.classList.remove('selected');
  state.selected = -1;
}

// Selecting a node shows what the tree says at once, then the helper's own
// snapshot of the element (element.getDetails), redacted as the helper gives it.
async function selectNode(index) {
  markSelected(index);
  const node = state.nodes[index];
  setTarget(node.selector, null);
  showTreeNode(node);
  const {answer} = await call('element.getDetails', {selector: node.selector});
  if (state.selected !== index) return;
  if (answer.ok) setTarget(node.selector, answer.result.element);
  else showSnapshotFailure(answer.error);
}

// ----- the selected element ---------------------------------------------------

function setTarget(selector, snapshot) {
  state.target = {selector, snapshot};
  $('selector').textContent = pretty(selector);
  $('check-result').textContent = '';
  $('check-result').className = '';
  for (const id of ['check', 'copy-selector', 'act-click', 'act-input', 'act-keys']) {
    $(id).disabled = !selector;
  }
  if (snapshot) showSnapshot(snapshot);
}

function fillRows(rows) {
  $('snapshot').replaceChildren(...rows.map(([key, value]) =>
    element('tr', {}, element('th', {}, key), element('td', {}, value))));
}

function frameText(frame) {
  return frame ? `(${frame.x}, ${frame.y}) ${frame.width}×${frame.height}` : 'none';
}

function showTreeNode(node) {
  fillRows([
    ['role', node.controlType], ['subrole', node.className || ''],
    ['identifier', node.automationId || ''], ['name', node.name],
    ['value', node.value === null ? '(none)' : quoted(node.value)],
    ['enabled', String(node.isEnabled)], ['frame', frameText(node.bounds)],
    ['password', node.passwordState], ['', 'reading the snapshot…'],
  ]);
}

// Every key the helper gave, in its words: a protected element shows
// "<redacted>" and has no value because the helper sent none.
function showSnapshot(snapshot) {
  const rows = [];
  const order = ['role', 'subrole', 'identifier', 'domId', 'title', 'description', 'value',
                 'placeholder', 'enabled', 'focused', 'frame', 'isSecure', 'redacted'];
  for (const key of order) {
    if (!(key in snapshot)) continue;
    const value = snapshot[key];
    if (key === 'frame') rows.push([key, frameText(value)]);
    else rows.push([key, typeof value === 'string' ? quoted(value) : String(value)]);
  }
  if (!('value' in snapshot)) rows.push(['value', snapshot.isSecure ? '(redacted by the helper)' : '(none)']);
  if (snapshot.application) rows.push(['application', `${snapshot.application.name} (pid ${snapshot.application.pid})`]);
  if (snapshot.window) rows.push(['window', `${quoted(snapshot.window.title)}${snapshot.window.windowId ? ' #' + snapshot.window.windowId : ''}`]);
  if (snapshot.attributes && Object.keys(snapshot.attributes).length) {
    rows.push(['attributes', JSON.stringify(snapshot.attributes)]);
  }
  fillRows(rows);
}

function showSnapshotFailure(error) {
  fillRows([['failed', `${error.code}: ${error.message}`],
            ['details', error.details ? JSON.stringify(error.details) : '']]);
}

// Resolves the selector again and says what the helper found.
async function check() {
  const target = state.target;
  const out = $('check-result');
  out.textContent = 'checking…';
  out.className = '';
  const {answer} = await call('element.find', {selector: target.selector, timeoutMs: 1000});
  if (answer.ok) {
    const found = answer.result.element;
    const node = state.selected >= 0 ? state.nodes[state.selected] : null;
    const same = node ? sameFrame(found.frame, node.bounds) && found.role === node.controlType
                      : target.snapshot && sameFrame(found.frame, target.snapshot.frame);
    const mismatches = answer.result.diagnostics?.softMismatches || [];
    out.textContent = `found: ${describeSnapshot(found)} at ${frameText(found.frame)}` +
                      (same ? ', the selected element' : ', another element than the one selected') +
                      (mismatches.length ? `; soft mismatches: ${mismatches.join(', ')}` : '');
    out.className = same ? 'found' : 'failed';
    out.dataset.outcome = same ? 'found' : 'other';
    return;
  }
  const error = answer.error;
  const kind = error.code === 'element_ambiguous' ? 'ambiguous'
             : ['element_not_found', 'window_not_found', 'target_app_not_running'].includes(error.code)
               ? 'not found' : 'failed';
  const candidates = error.details?.candidates;
  out.textContent = `${kind}: ${error.code}: ${error.message}` +
                    (candidates ? ` (${candidates.length} candidates: ${candidates.map(describeSnapshot).join('; ')})` : '');
  out.className = 'failed';
  out.dataset.outcome = kind;
}

// ----- pick mode ----------------------------------------------------------------

// Shows what the helper describes (at a point, or with the focus) and selects
// it in the tree when the tree holds it.
function showInspected(snapshot) {
  const index = state.nodes.findIndex((node) =>
    node.controlType === snapshot.role && sameFrame(node.bounds, snapshot.frame));
  if (index >= 0) markSelected(index);
  else clearSelection();
  setTarget(snapshot.selector || null, snapshot);
  if (index < 0 && hasArea(snapshot.frame) && state.capture) {
    const frame = element('div', {class: 'frame picked'});
    placeFrame(frame, snapshot.frame);
    $('frames').append(frame);
  }
}

async function inspect(method, params) {
  const exchange = await call(method, params);
  showExchange(method, exchange);
  if (exchange.answer.ok) showInspected(exchange.answer.result.element);
  else showSnapshotFailure(exchange.answer.error);
}

// ----- acting -------------------------------------------------------------------

function showExchange(method, exchange) {
  $('exchange-request').textContent = pretty(exchange.request);
  $('exchange-answer').textContent = pretty(exchange.answer);
  const answer = exchange.answer;
  const summary = $('exchange-summary');
  summary.dataset.method = method;
  if (answer.ok) {
    const result = answer.result;
    const parts = [`${method}: done`];
    if (result.interaction) parts.push(`through ${result.interaction === 'ax' ? 'accessibility' : 'physical input'} (${result.interaction})`);
    if (result.verification) parts.push(`verification ${JSON.stringify(result.verification)}`);
    summary.textContent = parts.join('; ');
    summary.className = 'ok';
  } else {
    const dispatch = answer.error.details?.dispatch;
    summary.textContent = `${method}: ${answer.error.code}: ${answer.error.message}` +
                          (dispatch ? `; dispatch: ${dispatch}` : '');
    summary.className = 'failed';
  }
}

async function act(method, params) {
  showExchange(method, await call(method, {selector: state.target.selector, ...params}));
  await refreshView();
}

function chords(text) {
  return text.split(/[\s,]+/).filter((chord) => chord.length > 0);
}

// ----- recording ----------------------------------------------------------------

function connectEvents() {
  const url = new URL('api/events', window.location.href);
  url.protocol = 'ws:';
  const socket = new WebSocket(url);
  socket.addEventListener('message', (message) => onHelperEvent(JSON.parse(message.data)));
  // The page works without events too (only recording needs them), so it
  // goes on once the socket is open or has failed.
  return new Promise((resolve) => {
    socket.addEventListener('open', resolve, {once: true});
    socket.addEventListener('close', () => {
      $('record-state').textContent = 'the event connection closed: reload the page';
      resolve();
    });
  });
}

function describeEvent(payload) {
  const where = payload.element ? ` on ${describeSnapshot(payload.element)}`
              : payload.inspectionError ? ` (no element: ${payload.inspectionError})` : '';
  if (payload.source === 'mouse') {
    return `#${payload.sequence} mouse ${payload.action} ${payload.button} at (${payload.x}, ${payload.y})${where}`;
  }
  if (payload.redacted) return `#${payload.sequence} keyboard ${payload.action}, secure: redacted${where}`;
  const text = payload.characters ? ` ${quoted(payload.characters)}` : '';
  const mods = payload.modifiers?.length ? ` ${payload.modifiers.join('+')}` : '';
  return `#${payload.sequence} keyboard ${payload.action} key ${payload.keyCode}${mods}${text}${where}`;
}

function onHelperEvent(line) {
  const list = $('events');
  if (line.event === 'capture') {
    state.events.push(line.payload);
    list.append(element('li', {}, describeEvent(line.payload)));
  } else if (line.event === 'capture.gap') {
    list.append(element('li', {class: 'gap'}, `#${line.payload.sequence} gap: ${line.payload.reason}`));
  } else if (line.event === 'recording.ended') {
    list.append(element('li', {class: 'gap'}, `the recording ended: ${line.payload.reason}`));
    recordingStopped();
  } else {
    return;
  }
  list.lastElementChild.scrollIntoView({block: 'nearest'});
}

async function startRecording() {
  const result = await ask('recording.start', {enrichElements: true, captureMouseMove: false});
  state.recordingId = result.recordingId;
  state.events = [];
  $('events').replaceChildren();
  $('export-text').hidden = true;
  $('record-start').disabled = true;
  $('record-stop').disabled = false;
  $('export').disabled = true;
  $('record-state').textContent = 'recording: use the application';
}

function recordingStopped() {
  state.recordingId = null;
  $('record-start').disabled = false;
  $('record-stop').disabled = true;
  $('export').disabled = state.events.length === 0;
}

async function stopRecording() {
  const result = await ask('recording.stop', {recordingId: state.recordingId});
  $('record-state').textContent = `stopped: ${result.events} events, ${result.gaps} gaps`;
  recordingStopped();
}

// Key names keyboard.sendKeys knows, by the key code the events carry.
const namedKeys = {
  36: 'return', 48: 'tab', 49: 'space', 51: 'delete', 53: 'escape', 117: 'forwarddelete',
  115: 'home', 119: 'end', 116: 'pageup', 121: 'pagedown', 123: 'left', 124: 'right',
  125: 'down', 126: 'up',
};

// The recording as requests that do it again: a click per mouse press on an
// element, typed text as element.input (append) into the element that had
// the focus, other keys and chords as keyboard.sendKeys. Secure key events
// carry no keys, so they cannot be replayed; they are counted instead.
function exportSteps() {
  const steps = [];
  let secure = 0;
  let skipped = 0;
  for (const event of state.events) {
    const selector = event.element?.selector;
    if (event.source === 'mouse') {
      if (event.action !== 'down') continue;
      if (!selector) { skipped += 1; continue; }
      const params = {selector};
      if (event.button !== 'left') params.button = event.button;
      if (event.clickCount > 1) {
        const previous = steps[steps.length - 1];
        if (previous?.method === 'element.click' && JSON.stringify(previous.params.selector) === JSON.stringify(selector)) {
          previous.params.clickCount = event.clickCount;
          continue;
        }
      }
      steps.push({method: 'element.click', params});
      continue;
    }
    if (event.action !== 'keyDown') continue;
    if (event.redacted) { secure += 1; continue; }
    const mods = (event.modifiers || []).filter((m) => m !== 'capsLock' && m !== 'fn');
    const plain = mods.every((m) => m === 'shift');
    const named = namedKeys[event.keyCode];
    const previous = steps[steps.length - 1];
    if (plain && !named && event.characters && selector) {
      if (previous?.method === 'element.input' && JSON.stringify(previous.params.selector) === JSON.stringify(selector)) {
        previous.params.text += event.characters;
      } else {
        steps.push({method: 'element.input', params: {selector, text: event.characters, mode: 'append'}});
      }
      continue;
    }
    const key = named || (event.charactersIgnoringModifiers || '').toLowerCase();
    if (!key) { skipped += 1; continue; }
    const chord = [...mods, key].join('+');
    const params = {keys: [chord]};
    if (selector) params.selector = selector;
    steps.push({method: 'keyboard.sendKeys', params});
  }
  const text = $('export-text');
  text.value = pretty(steps);
  text.hidden = false;
  const notes = [`${steps.length} step${steps.length === 1 ? '' : 's'}`];
  if (secure) notes.push(`${secure} secure keys left out (the helper never recorded them)`);
  if (skipped) notes.push(`${skipped} events without an element left out`);
  $('record-state').textContent = notes.join('; ');
}

// ----- wiring -------------------------------------------------------------------

function wire() {
  const picture = $('picture');
  picture.addEventListener('mousemove', (event) => {
    if (!state.capture) return;
    const point = pointOf(event);
    $('point').textContent = `(${point.x}, ${point.y}) points`;
    if (!state.pick) setHover(nodeAt(point));
  });
  picture.addEventListener('mouseleave', () => setHover(-1));
  picture.addEventListener('click', (event) => {
    if (!state.capture) return;
    const point = pointOf(event);
    if (state.pick) {
      inspect('element.inspectPoint', point).catch(report);
      return;
    }
    const index = nodeAt(point);
    if (index >= 0) selectNode(index).catch(report);
  });
  $('tree').addEventListener('mouseover', (event) => {
    const row = event.target.closest('.node');
    if (row) setHover(Number(row.dataset.index));
  });
  $('tree').addEventListener('mouseleave', () => setHover(-1));
  $('tree').addEventListener('click', (event) => {
    const row = event.target.closest('.node');
    if (row) selectNode(Number(row.dataset.index)).catch(report);
  });
  $('pick').addEventListener('click', () => {
    state.pick = !state.pick;
    $('pick').setAttribute('aria-pressed', String(state.pick));
    picture.classList.toggle('picking', state.pick);
    setHover(-1);
  });
  $('focus').addEventListener('click', () => inspect('element.inspectFocus', {}).catch(report));
  $('check').addEventListener('click', () => check().catch(report));
  $('copy-selector').addEventListener('click', () =>
    navigator.clipboard?.writeText(JSON.stringify(state.target.selector)));
  $('act-click').addEventListener('click', () => act('element.click', {
    button: $('click-button').value, clickCount: Number($('click-count').value),
  }).catch(report));
  $('act-input').addEventListener('click', () => act('element.input', {
    text: $('input-text').value, mode: $('input-mode').value,
  }).catch(report));
  $('act-keys').addEventListener('click', () => act('keyboard.sendKeys', {
    keys: chords($('keys').value),
  }).catch(report));
  $('record-start').addEventListener('click', () => startRecording().catch(report));
  $('record-stop').addEventListener('click', () => stopRecording().catch(report));
  $('export').addEventListener('click', exportSteps);
  $('refresh').addEventListener('click', () => refreshAll().catch(report));
  $('offscreen').addEventListener('change', () => refreshView().catch(report));
}

async function refreshAll() {
  const shown = state.current ? JSON.stringify(state.current.selector) : null;
  await loadWindows();
  const again = state.windows.find((entry) => JSON.stringify(entry.selector) === shown);
  const entry = again || firstWindow();
  if (entry) await showWindow(entry);
}

async function start() {
  wire();
  await connectEvents();
  await refreshAll();
  document.body.dataset.ready = 'true';
}

start().catch(report);
