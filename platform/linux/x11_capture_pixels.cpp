/*
 * Reads a rectangle of an X drawable and turns its pixels into RGBA, or lends them unconverted.
 * pixelFormat works out the pixel layout from the server's setup; read and readLent then go
 * through readAny, which prefers a System V segment shared with the server and falls back to the
 * core GetImage request. One segment is kept between reads, in state shared with a releaser thread
 * and with lent images, whose deleter marks it free again. While it is busy, another read uses a
 * segment of its own.
 */
#include "linux/x11_capture_pixels.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include "torvix/platform/named_thread.hpp"

namespace torvix::platform::x11 {

// Works on half-open edges: (0, 0, 100, 50) and (80, -10, 40, 30) meet in (80, 0, 20, 20). Areas
// that just touch give zero width and height, which fitsRequest later refuses.
PixelArea PixelArea::intersection(const PixelArea& o) const {
  const int x0 = std::max(x, o.x);
  const int y0 = std::max(y, o.y);
  // The far edges are added in long, which on 64-bit Linux is wider than int, so a large origin
  // plus a large size does not overflow.
  const long x1 = std::min(static_cast<long>(x) + width, static_cast<long>(o.x) + o.width);
  const long y1 = std::min(static_cast<long>(y) + height, static_cast<long>(o.y) + o.height);
  if (x1 <= x0 || y1 <= y0) return PixelArea{x0, y0, 0, 0};
  return PixelArea{x0, y0, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

// Bytes per row, rounded up to the scanline pad. Five pixels of 24 bits are 120 bits; with a pad
// of 32 they become 128 bits, or 16 bytes.
std::size_t PixelFormat::stride(int width) const {
  const std::size_t bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel);
  const auto pad = static_cast<std::size_t>(scanlinePad);
  return (bits + pad - 1) / pad * pad / 8;
}

namespace {

// A visual counts only under the wanted depth; the same id listed under another depth gives
// nullptr. The result points into the connection's setup data and is not to be freed.
const xcb_visualtype_t* findVisual(const xcb_screen_t& screen, std::uint8_t depth,
                                   xcb_visualid_t visual) {
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0;
       xcb_depth_next(&d)) {
    if (d.data->depth != depth) continue;
    for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0;
         xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual) return v.data;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<PixelFormat> pixelFormat(const Connection& connection, std::uint8_t depth,
                                       xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  PixelFormat format;
  format.depth = depth;
  format.mostSignificantByteFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool found = false;
  // The server lists one pixmap format per depth. Bits per pixel can exceed the depth, as with
  // depth 24 stored in 32 bits.
  for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0;
       xcb_format_next(&f)) {
    if (f.data->depth != depth) continue;
    format.bitsPerPixel = f.data->bits_per_pixel;
    format.scanlinePad = f.data->scanline_pad;
    found = true;
  }
  // A pad of zero would make stride divide by zero, and one that is not a multiple of 8 could give
  // rows that are not whole bytes. The pixel sizes accepted are those made of two, three or four
  // whole bytes.
  if (!found ||
      (format.bitsPerPixel != 16 && format.bitsPerPixel != 24 && format.bitsPerPixel != 32) ||
      format.scanlinePad % 8 != 0 || format.scanlinePad == 0) {
    return std::nullopt;
  }
  const xcb_visualtype_t* type = findVisual(*connection.screen(), depth, visual);
  // The other visual classes hold colormap indexes instead of colour channels, so masks could not
  // decode them.
  if (type == nullptr || (type->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                          type->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    return std::nullopt;
  }
  format.redMask = type->red_mask;
  format.greenMask = type->green_mask;
  format.blueMask = type->blue_mask;
  if (format.redMask == 0 || format.greenMask == 0 || format.blueMask == 0) return std::nullopt;
  // At depth 32 the bits that no colour uses are taken as alpha: masks 0xff0000, 0xff00 and 0xff
  // leave 0xff000000.
  if (depth == 32) format.alphaMask = ~(format.redMask | format.greenMask | format.blueMask);
  return format;
}

namespace {

// One channel of a pixel value, widened (or narrowed) to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // An absent channel reads as full intensity, and this also keeps the division below away from a
  // maximum of zero.
  if (mask == 0) return 255;
  // The mask's bits must be contiguous, since the position comes from its lowest set bit and the
  // width from their number.
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const std::uint32_t value = (pixel & mask) >> shift;
  if (bits == 8) return static_cast<std::uint8_t>(value);
  // Shifting a 32-bit one by 32 is undefined, hence the separate case for a full mask.
  const std::uint32_t maximum =
      bits >= 32 ? std::numeric_limits<std::uint32_t>::max() : (1U << bits) - 1;
  // Scales to 0..255 with rounding. For a 5-bit channel the maximum is 31, so 31 gives 255 and 16
  // gives (4080 + 15) / 31 = 132. The product is formed in 64 bits because wide masks would
  // overflow 32.
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(value) * 255 + maximum / 2) /
                                   maximum);
}

std::uint32_t pixelAt(const std::uint8_t* p, int bytes, bool msbFirst) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // Takes the most significant byte first in either order. The bytes 34 12 (hex), least
    // significant first, yield 0x12 and then 0x34, so the value is 0x1234 whatever the host's own
    // byte order.
    const std::uint32_t byte = p[msbFirst ? i : bytes - 1 - i];
    value = (value << 8) | byte;
  }
  return value;
}

// True when the bytes in memory are blue, green, red and a fourth. It selects the fast conversion
// and also decides whether readLent may lend pixels as they are.
bool isLittleEndianBgrx(const PixelFormat& f) {
  return f.bitsPerPixel == 32 && !f.mostSignificantByteFirst && f.redMask == 0xff0000 &&
         f.greenMask == 0x00ff00 && f.blueMask == 0x0000ff;
}

}  // namespace

void convertToRgba(const std::uint8_t* source, std::size_t sourceStride, int width, int height,
                   const PixelFormat& format, std::uint8_t* target) {
  // A format without an alpha mask may have anything in its spare bits, so its pixels are made
  // opaque instead of copying them.
  const bool withAlpha = format.alphaMask != 0;
  if (isLittleEndianBgrx(format) && std::endian::native == std::endian::little) {
    // The common case (24- and 32-bit TrueColor on a little-endian server, read
    // on a little-endian host): bytes B, G, R, X. Whole words: swapping red and blue in a 32-bit
    // load is a few shifts the compiler vectorises, where byte stores are not.
    const std::uint32_t alphaMask = withAlpha ? 0xff000000U : 0U;
    // Of the two constants exactly one is nonzero: either the pixel's top byte passes through or
    // it is forced to 255. Settling this outside the loop keeps branches out of it.
    const std::uint32_t opaque = withAlpha ? 0U : 0xff000000U;
    for (int y = 0; y < height; ++y) {
      // Source rows are sourceStride apart and may have padding; target rows are packed at width *
      // 4 bytes.
      const std::uint8_t* in = source + static_cast<std::size_t>(y) * sourceStride;
      std::uint8_t* out =
          target + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
      for (int x = 0; x < width; ++x, in += 4, out += 4) {
        std::uint32_t pixel;
        // memcpy loads the word without assuming that the source is aligned for it.
        std::memcpy(&pixel, in, 4);
        // Bytes 10 20 30 00 (hex) load as 0x00302010. Red and blue trade places and the opaque
        // bits come in, giving 0xff102030, which is stored as 30 20 10 ff.
        const std::uint32_t rgba = ((pixel >> 16) & 0xffU) | (pixel & 0xff00U) |
                                   ((pixel & 0xffU) << 16) | (pixel & alphaMask) | opaque;
        std::memcpy(out, &rgba, 4);
      }
    }
    return;
  }
  // The general path handles the other layouts byte by byte, including 16-bit pixels and servers
  // with the opposite byte order.
  const int bytes = format.bitsPerPixel / 8;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = source + static_cast<std::size_t>(y) * sourceStride;
    std::uint8_t* out = target + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x, in += bytes, out += 4) {
      const std::uint32_t pixel = pixelAt(in, bytes, format.mostSignificantByteFirst);
      out[0] = channel(pixel, format.redMask);
      out[1] = channel(pixel, format.greenMask);
      out[2] = channel(pixel, format.blueMask);
      out[3] = withAlpha ? channel(pixel, format.alphaMask) : 255;
    }
  }
}

// The result is a number with red in its top byte: 0x102030 under the usual masks gives
// 0x102030ff. It is not a word to copy into an image, since a little-endian host would store its
// bytes in reverse of what convertToRgba writes.
std::uint32_t opaqueRgba(std::uint32_t pixel, const PixelFormat& format) {
  return (std::uint32_t{channel(pixel, format.redMask)} << 24) |
         (std::uint32_t{channel(pixel, format.greenMask)} << 16) |
         (std::uint32_t{channel(pixel, format.blueMask)} << 8) | 0xffU;
}

// Names core protocol errors. Extensions get their error codes from the server at run time, so
// those are reported by number.
std::string describeXError(const xcb_generic_error_t& error) {
  switch (error.error_code) {
    case XCB_WINDOW:
      return "BadWindow";
    case XCB_PIXMAP:
      return "BadPixmap";
    case XCB_MATCH:
      return "BadMatch";
    case XCB_DRAWABLE:
      return "BadDrawable";
    case XCB_ACCESS:
      return "BadAccess";
    case XCB_ALLOC:
      return "BadAlloc";
    case XCB_VALUE:
      return "BadValue";
    default:
      return "X error " + std::to_string(error.error_code);
  }
}

// A System V segment attached to us and to the server. It is marked for
// removal as soon as the server holds it, so no segment outlives us whatever
// happens later: the kernel frees it when the last attachment goes.
class SharedSegment {
 public:
  // Attaches to this process first and then to the server. A failure at any step leaves attached()
  // false instead of throwing, so callers must test it before using the segment.
  SharedSegment(xcb_connection_t* c, std::size_t size) : c_(c), size_(size) {
    // Mode 0600 limits the segment to its owner's user id; a server that cannot attach under that
    // rule reports an error below.
    id_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* address = ::shmat(id_, nullptr, 0);
    if (address ==
        reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr): shmat's failure value
      ::shmctl(id_, IPC_RMID, nullptr);
      id_ = -1;
      return;
    }
    address_ = static_cast<std::uint8_t*>(address);
    segment_ = xcb_generate_id(c_);
    // The checked request waits for the server's answer, so the removal that follows comes after
    // the server has attached or refused. After a refusal our own attachment is the last one, and
    // the memory goes with it.
    Reply<xcb_generic_error_t> error(xcb_request_check(
        c_, xcb_shm_attach_checked(c_, segment_, static_cast<std::uint32_t>(id_), 0)));
    ::shmctl(id_, IPC_RMID, nullptr);
    attached_ = !error;
  }
  ~SharedSegment() {
    if (attached_) {
      // The flush sends the detach now; left in the output buffer, it would let the server hold
      // the memory until some later request.
      xcb_shm_detach(c_, segment_);
      xcb_flush(c_);
    }
    if (address_ != nullptr) ::shmdt(address_);
    // A segment created but never attached was marked for removal at once.
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  bool attached() const { return attached_; }
  std::size_t size() const { return size_; }
  xcb_shm_seg_t segment() const { return segment_; }
  const std::uint8_t* data() const { return address_; }

 private:
  // Borrowed. The destructor sends its detach through it, so the connection must outlive the
  // segment, also when a lent image is the last to hold it.
  xcb_connection_t* c_;
  std::size_t size_;
  int id_ = -1;
  // Null until shmat succeeds, which tells the destructor whether there is anything to unmap.
  std::uint8_t* address_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
  bool attached_ = false;
};

namespace {

// Finding the extension does not prove that the server can reach our segments; that shows at the
// first attach, and readAny then gives up on shared memory.
bool sharedMemoryPresent(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
  if (extension == nullptr || extension->present == 0) return false;
  Reply<xcb_shm_query_version_reply_t> version(
      xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  return version != nullptr;
}

// The protocol carries x and y as signed and the sizes as unsigned 16-bit numbers. Without this
// check the casts in readInto and readCore would wrap: an x of 40000 would ask for -25536.
bool fitsRequest(const PixelArea& area) {
  constexpr int kLimit = std::numeric_limits<std::uint16_t>::max();
  return area.x >= std::numeric_limits<std::int16_t>::min() &&
         area.x <= std::numeric_limits<std::int16_t>::max() &&
         area.y >= std::numeric_limits<std::int16_t>::min() &&
         area.y <= std::numeric_limits<std::int16_t>::max() && area.width > 0 && area.height > 0 &&
         area.width <= kLimit && area.height <= kLimit;
}

Image blankImage(const PixelArea& area) {
  Image image;
  image.width = area.width;
  image.height = area.height;
  // The buffer must have its full size before conversion, because convertToRgba writes through a
  // raw pointer and does not grow it.
  image.rgba.resize(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) *
                    4);
  return image;
}

}  // namespace

// The kept segment, whether a read holds it (or has lent it), and when it was
// last let go; the releaser thread waits on `changed` to let it go when idle.
struct PixelReader::Kept {
  // This state is held through shared_ptr by the reader, the releaser thread and lent images, so
  // an image can give its segment back after the reader is gone.
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<SharedSegment> segment;  // guarded by mutex, as is the rest
  bool busy = false;
  // Meaningful once giveBack has run. A new segment is marked busy under the same lock that stores
  // it, so the releaser does not look at this value before then.
  std::chrono::steady_clock::time_point idleSince;
  bool closing = false;

  void giveBack() {
    {
      std::lock_guard lock(mutex);
      busy = false;
      idleSince = std::chrono::steady_clock::now();
    }
    // Wakes the releaser, which waits without a deadline while the segment is busy. Notifying
    // after the unlock spares it from blocking on the mutex straight away.
    changed.notify_all();
  }

  // The releaser thread's body: the segment goes once it has lain idle for
  // kKeepIdleSegment (detached from the server and from us, its memory freed).
  void releaseWhenIdle() {
    nameCurrentThread("torvix-capture");
    std::unique_lock lock(mutex);
    while (!closing) {
      // Nothing to time yet, so it sleeps until notified; the continue rechecks everything, which
      // also covers spurious wakeups.
      if (!segment || busy) {
        changed.wait(lock);
        continue;
      }
      const auto due = idleSince + kKeepIdleSegment;
      if (std::chrono::steady_clock::now() >= due) {
        // Released under the lock, so takeKept cannot pick up a segment that is being detached.
        // The loop then goes back to the untimed wait.
        segment.reset();
        continue;
      }
      // If the segment was used in the meantime, the next pass finds it busy or computes a later
      // deadline from the new idleSince.
      changed.wait_until(lock, due);
    }
  }
};

PixelReader::PixelReader(Connection& connection, Transport transport)
    : connection_(connection), sharedMemory_(transport == Transport::sharedMemoryWhenAvailable &&
                                             sharedMemoryPresent(connection.get())),
      kept_(std::make_shared<Kept>()) {}

// The flag is set under the mutex so that the releaser cannot miss it between its test and its
// wait. That lock must be dropped before the join, because the thread needs the mutex to wake and
// leave.
PixelReader::~PixelReader() {
  {
    std::lock_guard lock(kept_->mutex);
    kept_->closing = true;
  }
  kept_->changed.notify_all();
  // The thread exists only if a segment was ever kept.
  if (releaser_.joinable()) releaser_.join();
  // A lent image still out keeps the segment until it goes.
  std::lock_guard lock(kept_->mutex);
  kept_->segment.reset();
}

std::optional<Image> PixelReader::read(xcb_drawable_t drawable, const PixelArea& area,
                                       const PixelFormat& format, std::string& error) {
  return readAny(drawable, area, format, false, error);
}

std::optional<Image> PixelReader::readLent(xcb_drawable_t drawable, const PixelArea& area,
                                           const PixelFormat& format, std::string& error) {
  // Lending hands out raw server bytes, so it is limited to blue, green, red order without alpha
  // on a little-endian host. Other formats come back converted, so the caller must look at
  // lentBgrx to know which form it got.
  const bool lendable = isLittleEndianBgrx(format) && format.alphaMask == 0 &&
                        std::endian::native == std::endian::little;
  return readAny(drawable, area, format, lendable, error);
}

std::optional<Image> PixelReader::readAny(xcb_drawable_t drawable, const PixelArea& area,
                                          const PixelFormat& format, bool lend,
                                          std::string& error) {
  if (!fitsRequest(area)) {
    error = "The area to read is empty or too large";
    return std::nullopt;
  }
  Image image;
  image.width = area.width;
  image.height = area.height;
  // A refusal, such as a bad drawable, ends the read with its error, while an unavailable segment
  // falls through to the core request, which needs none.
  if (sharedMemory_.load()) {
    switch (readShared(drawable, area, format, lend, image, error)) {
      case Outcome::read:
        return image;
      case Outcome::refused:
        return std::nullopt;
      case Outcome::unavailable:
        sharedMemory_ = false;  // this server cannot reach our segments; do not ask again
        break;
    }
  }
  // So far the image has just its dimensions; the core path converts into rgba and needs it
  // allocated. It does not lend, even when asked to.
  image = blankImage(area);
  if (!readCore(drawable, area, format, image, error)) return std::nullopt;
  return image;
}

// Marks the kept segment busy and returns it, made large enough for `size`;
// nullptr when another read holds it, or with `unavailable` set when the
// server cannot attach a new one.
std::shared_ptr<SharedSegment> PixelReader::takeKept(std::size_t size, bool& unavailable) {
  std::lock_guard lock(kept_->mutex);
  // Returning nullptr without setting unavailable tells readShared to make a segment for this one
  // read instead of waiting.
  if (kept_->busy) return nullptr;
  // The segment grows but does not shrink between reads: one made for 1920x1080 at 32 bits holds
  // 8294400 bytes and also serves 800x600, which needs 1920000.
  if (!kept_->segment || kept_->segment->size() < size) {
    kept_->segment.reset();  // the server lets the old one go before we ask for a larger one
    auto segment = std::make_shared<SharedSegment>(connection_.get(), size);
    if (!segment->attached()) {
      unavailable = true;
      return nullptr;
    }
    kept_->segment = std::move(segment);
    // Started once, with the first kept segment. It captures the shared state and not the reader,
    // and it blocks on the mutex until this function returns.
    if (!releaser_.joinable()) releaser_ = std::thread([kept = kept_] { kept->releaseWhenIdle(); });
  }
  // The releaser needs no notice: if it is sleeping towards a deadline, it tests busy again on
  // waking.
  kept_->busy = true;
  return kept_->segment;
}

PixelReader::Outcome PixelReader::readShared(xcb_drawable_t drawable, const PixelArea& area,
                                             const PixelFormat& format, bool lend, Image& image,
                                             std::string& error) {
  const std::size_t size = format.stride(area.width) * static_cast<std::size_t>(area.height);
  bool unavailable = false;
  std::shared_ptr<SharedSegment> segment = takeKept(size, unavailable);
  if (unavailable) return Outcome::unavailable;
  const bool kept = segment != nullptr;
  // The kept segment is in use, so this one is freed when the read ends or, if lent, with the
  // image.
  if (!kept) {
    segment = std::make_shared<SharedSegment>(connection_.get(), size);
    if (!segment->attached()) return Outcome::unavailable;
  }
  // Given back once the pixels are converted, or once the lent image goes.
  const auto giveBack = [kept, keptState = kept_] {
    if (kept) keptState->giveBack();
  };
  if (!lend) image = blankImage(area);
  const Outcome outcome =
      readInto(*segment, drawable, area, format, lend ? nullptr : &image, error);
  // A failed read gives the segment back even if lending was asked for, since no image will do so
  // later; without this it would stay busy for good.
  if (outcome != Outcome::read || !lend) {
    giveBack();
    return outcome;
  }
  // Taken before the segment is moved into the deleter below, which leaves the local pointer
  // empty.
  const std::uint8_t* pixels = segment->data();
  // The deleter runs when the last copy of the pointer goes. Until then busy stays set, so no
  // other read overwrites the lent pixels.
  image.lentBgrx = std::shared_ptr<const std::uint8_t>(
      pixels, [giveBack, segment = std::move(segment)](const std::uint8_t*) { giveBack(); });
  image.lentStride = format.stride(area.width);
  return Outcome::read;
}

PixelReader::Outcome PixelReader::readInto(SharedSegment& segment, xcb_drawable_t drawable,
                                           const PixelArea& area, const PixelFormat& format,
                                           Image* converted, std::string& error) {
  xcb_connection_t* c = connection_.get();
  const std::size_t stride = format.stride(area.width);
  xcb_generic_error_t* rawError = nullptr;
  // The server writes the pixels to offset 0 of the segment before it replies, so the data may be
  // read once the reply is here. The plane mask ~0U asks for all planes.
  Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(area.x),
                        static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                        static_cast<std::uint16_t>(area.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        segment.segment(), 0),
      &rawError));
  Reply<xcb_generic_error_t> failure(rawError);
  if (!reply) {
    // No reply and no error object means that the connection itself failed.
    error = failure ? describeXError(*failure) : "The display connection is broken";
    return Outcome::refused;
  }
  // The masks and stride belong to format.depth; pixels of another depth would be decoded wrongly.
  if (reply->depth != format.depth) {
    error = "The server sent an image of another layout";
    return Outcome::refused;
  }
  // A null target means the pixels are to be lent, so they stay in the segment as the server wrote
  // them.
  if (converted != nullptr)
    convertToRgba(segment.data(), stride, area.width, area.height, format, converted->rgba.data());
  return Outcome::read;
}

// Here the pixels travel inside the reply, which costs a copy through the connection but works
// where shared memory does not.
bool PixelReader::readCore(xcb_drawable_t drawable, const PixelArea& area,
                           const PixelFormat& format, Image& image, std::string& error) {
  xcb_connection_t* c = connection_.get();
  xcb_generic_error_t* rawError = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(area.x),
                    static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                    static_cast<std::uint16_t>(area.height), ~0U),
      &rawError));
  Reply<xcb_generic_error_t> failure(rawError);
  if (!reply) {
    error = failure ? describeXError(*failure) : "The display connection is broken";
    return false;
  }
  const std::size_t stride = format.stride(area.width);
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  // The length is checked against the rows about to be read, so a short reply cannot send the
  // conversion past its end. With a stride of 16 and 10 rows, at least 160 bytes are needed.
  if (reply->depth != format.depth || length < stride * static_cast<std::size_t>(area.height)) {
    error = "The server sent an image of another layout";
    return false;
  }
  convertToRgba(xcb_get_image_data(reply.get()), stride, area.width, area.height, format,
                image.rgba.data());
  return true;
}

}  // namespace torvix::platform::x11
