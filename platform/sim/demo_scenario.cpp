// The built-in demo desktop ("sim"). It goes through the same reader and
// checks as any scenario file; docs/simulated-desktop.md shows its layout.
//
//   +------------------------------------------------------------------ 1440 x 900
//   | menu bar (layer 24)                                                       |
//   |   Notes 4242 "Untitled"                          Calculator 4243          |
//   |   [Save][Bold][Italic]                           [ 0        ]             |
//   |   +-----------------+  [search      ]           [1][2][+][=][C]          |
//   |   | notes-text      |  [password    ]                                    |
//   |   |                 |  [x] Wrap lines                                    |
//   |   |                 |  [Draft] [Trash]                                   |
//   |   +-----------------+  Folders: Inbox / Work / Archive                   |
//   |                                                  Torvix 4300 ("parent")   |
//   |   web: Getting started / Documentation / ...     [Record]                 |
//   +---------------------------------------------------------------------------+
//
// Hovering over Save shows its tooltip; the Draft card can be dragged onto the
// Trash, which records the drop; Wrap lines is a check box; Folders is a list
// whose items take a selection.
#include "sim/sim_desktop.hpp"

namespace torvix::platform::sim {

std::string_view demoScenario() {
  return R"json({
  "system": {"osVersion": "14.5.0", "trusted": true, "listenAccess": true, "screenCaptureAccess": true,
             "backingScale": 2.0},
  "displays": [{"id": 1, "frame": {"x": 0, "y": 0, "width": 1440, "height": 900}, "main": true}],
  "applications": [
    {"pid": 501, "bundleId": "com.example.notes", "name": "Notes", "bundlePath": "/Applications/Notes.app",
     "executable": "/Applications/Notes.app/Contents/MacOS/Notes", "startedAtMs": 1760000000000, "active": true,
     "windows": [
       {"number": 4242, "name": "Untitled", "color": "#f4f1ea",
        "bounds": {"x": 120, "y": 80, "width": 900, "height": 640},
        "ax": {"id": "notes-window", "role": "AXWindow", "subrole": "AXStandardWindow", "children": [
          {"id": "toolbar", "role": "AXToolbar", "frame": {"x": 120, "y": 108, "width": 900, "height": 44},
           "children": [
             {"id": "save", "role": "AXButton", "title": "Save", "description": "Save the note",
              "identifier": "save-button", "enabled": true, "actions": ["AXPress"],
              "attributes": {"AXRoleDescription": "button"},
              "frame": {"x": 132, "y": 114, "width": 72, "height": 32},
              "hoverChildren": [
                {"id": "save-tooltip", "role": "AXHelpTag", "title": "Save the note to disk",
                 "frame": {"x": 132, "y": 150, "width": 180, "height": 22}}]},
             {"id": "bold", "role": "AXButton", "title": "Bold", "enabled": true, "actions": ["AXPress"],
              "attributes": {"AXRoleDescription": "button"},
              "frame": {"x": 212, "y": 114, "width": 72, "height": 32}},
             {"id": "italic", "role": "AXButton", "title": "Italic", "enabled": true, "actions": ["AXPress"],
              "attributes": {"AXRoleDescription": "button"},
              "frame": {"x": 292, "y": 114, "width": 72, "height": 32}}]},
          {"id": "notes-text", "role": "AXTextArea", "identifier": "notes-body", "description": "Note",
           "value": "", "placeholder": "Start typing", "enabled": true, "focused": false,
           "settable": ["AXValue", "AXFocused"],
           "frame": {"x": 132, "y": 164, "width": 560, "height": 300}},
          {"id": "search", "role": "AXTextField", "subrole": "AXSearchField", "description": "Search",
           "value": "", "placeholder": "Search notes", "enabled": true, "focused": false,
           "settable": ["AXValue", "AXFocused"], "actions": ["AXConfirm"],
           "frame": {"x": 712, "y": 164, "width": 296, "height": 28}},
          {"id": "password", "role": "AXTextField", "subrole": "AXSecureTextField", "description": "Password",
           "value": "", "enabled": true, "focused": false, "settable": ["AXValue", "AXFocused"],
           "frame": {"x": 712, "y": 204, "width": 296, "height": 28}},
          {"id": "wrap", "role": "AXCheckBox", "identifier": "wrap-lines", "title": "Wrap lines", "value": 0,
           "enabled": true, "actions": ["AXPress"], "frame": {"x": 712, "y": 244, "width": 150, "height": 24}},
          {"id": "draft", "role": "AXGroup", "identifier": "draft-card", "title": "Draft",
           "frame": {"x": 712, "y": 284, "width": 130, "height": 60}},
          {"id": "trash", "role": "AXGroup", "identifier": "trash", "title": "Trash", "dropTarget": true,
           "frame": {"x": 872, "y": 284, "width": 136, "height": 60}},
          {"id": "folders", "role": "AXList", "identifier": "folders", "title": "Folders",
           "frame": {"x": 712, "y": 360, "width": 296, "height": 96}, "children": [
             {"id": "folder-inbox", "role": "AXStaticText", "title": "Inbox", "settable": ["AXSelected"],
              "attributes": {"AXSelected": true}, "frame": {"x": 712, "y": 360, "width": 296, "height": 32}},
             {"id": "folder-work", "role": "AXStaticText", "title": "Work", "settable": ["AXSelected"],
              "attributes": {"AXSelected": false}, "frame": {"x": 712, "y": 392, "width": 296, "height": 32}},
             {"id": "folder-archive", "role": "AXStaticText", "title": "Archive", "settable": ["AXSelected"],
              "attributes": {"AXSelected": false}, "frame": {"x": 712, "y": 424, "width": 296, "height": 32}}]},
          {"id": "web", "role": "AXWebArea", "title": "Help",
           "frame": {"x": 132, "y": 480, "width": 876, "height": 220}, "children": [
             {"role": "AXGroup", "frame": {"x": 132, "y": 480, "width": 876, "height": 220}, "children": [
               {"id": "web-heading", "role": "AXHeading", "title": "Getting started",
                "frame": {"x": 148, "y": 492, "width": 300, "height": 28}},
               {"id": "link-docs", "role": "AXLink", "title": "Documentation", "domId": "docs",
                "actions": ["AXPress"], "frame": {"x": 148, "y": 530, "width": 160, "height": 22}},
               {"id": "link-support", "role": "AXLink", "title": "Support", "domId": "support",
                "actions": ["AXPress"], "frame": {"x": 148, "y": 560, "width": 160, "height": 22}},
               {"id": "link-privacy", "role": "AXLink", "title": "Privacy", "domId": "privacy",
                "actions": ["AXPress"], "frame": {"x": 148, "y": 590, "width": 160, "height": 22}}]}]}]}}]},
    {"pid": 502, "bundleId": "com.example.calc", "name": "Calculator", "bundlePath": "/Applications/Calculator.app",
     "executable": "/Applications/Calculator.app/Contents/MacOS/Calculator", "startedAtMs": 1760000001000,
     "windows": [
       {"number": 4243, "name": "Calculator", "color": "#2d2d2d",
        "bounds": {"x": 1080, "y": 140, "width": 300, "height": 420},
        "ax": {"id": "calc-window", "role": "AXWindow", "subrole": "AXStandardWindow", "children": [
          {"id": "calc-display", "role": "AXStaticText", "value": "0",
           "frame": {"x": 1092, "y": 176, "width": 276, "height": 60}},
          {"id": "calc-1", "role": "AXButton", "title": "1", "actions": ["AXPress"], "enabled": true,
           "frame": {"x": 1092, "y": 260, "width": 60, "height": 48}},
          {"id": "calc-2", "role": "AXButton", "title": "2", "actions": ["AXPress"], "enabled": true,
           "frame": {"x": 1164, "y": 260, "width": 60, "height": 48}},
          {"id": "calc-plus", "role": "AXButton", "title": "+", "description": "add", "actions": ["AXPress"],
           "enabled": true, "frame": {"x": 1236, "y": 260, "width": 60, "height": 48}},
          {"id": "calc-equals", "role": "AXButton", "title": "=", "description": "equals", "actions": ["AXPress"],
           "enabled": true, "frame": {"x": 1308, "y": 260, "width": 60, "height": 48}},
          {"id": "calc-clear", "role": "AXButton", "title": "C", "description": "clear", "actions": ["AXPress"],
           "enabled": true, "frame": {"x": 1092, "y": 320, "width": 60, "height": 48}}]}}]},
    {"pid": "parent", "bundleId": "net.torvix.desktop", "name": "Torvix", "bundlePath": "/Applications/Torvix.app",
     "executable": "/Applications/Torvix.app/Contents/MacOS/Torvix",
     "windows": [
       {"number": 4300, "name": "Torvix", "color": "#5b3fd1",
        "bounds": {"x": 1060, "y": 600, "width": 360, "height": 260},
        "ax": {"id": "torvix-window", "role": "AXWindow", "subrole": "AXStandardWindow", "children": [
          {"id": "torvix-record", "role": "AXButton", "title": "Record", "actions": ["AXPress"], "enabled": true,
           "frame": {"x": 1080, "y": 640, "width": 96, "height": 32}}]}}]}
  ],
  "installed": [
    {"bundleId": "com.example.notes", "path": "/Applications/Notes.app", "name": "Notes",
     "executable": "/Applications/Notes.app/Contents/MacOS/Notes"},
    {"bundleId": "com.example.calc", "path": "/Applications/Calculator.app", "name": "Calculator",
     "executable": "/Applications/Calculator.app/Contents/MacOS/Calculator"},
    {"bundleId": "com.example.editor", "path": "/Applications/Editor.app", "name": "Editor",
     "executable": "/Applications/Editor.app/Contents/MacOS/Editor", "launchDelayMs": 50, "windowDelayMs": 100,
     "windows": [
       {"name": "Untitled", "color": "#fafafa", "bounds": {"x": 200, "y": 140, "width": 640, "height": 480},
        "ax": {"role": "AXWindow", "subrole": "AXStandardWindow", "children": [
          {"id": "editor-text", "role": "AXTextArea", "description": "Document", "value": "", "enabled": true,
           "focused": true, "settable": ["AXValue", "AXFocused"],
           "frame": {"x": 212, "y": 176, "width": 616, "height": 432}}]}}]}
  ],
  "windows": [
    {"number": 10, "owner": 60, "layer": -2147483624, "desktopElement": true, "name": "Desktop",
     "color": "#27324a", "bounds": {"x": 0, "y": 0, "width": 1440, "height": 900}},
    {"number": 11, "owner": 61, "layer": 24, "name": "Menubar", "color": "#ececec",
     "bounds": {"x": 0, "y": 0, "width": 1440, "height": 25}}
  ]
})json";
}

}  // namespace torvix::platform::sim
