/*
 * Decompresses zstd data held in memory behind a std::istream, and compresses a buffer in one
 * call. Open creates the decoder and hands it to Buf, whose underflow decodes one chunk at a time
 * as the stream is read. A failure ends the stream like a normal end, so callers must ask error()
 * afterwards to tell the two apart.
 */
#include "rules/mrs/zstd_reader.h"

#include <zstd.h>

#include <fmt/format.h>

namespace drovane::mrs {

const Error kErrTooLarge = Error::Sentinel("decompressed size exceeds limit");

namespace {

Error zstd_error(std::size_t code) { return Error::New(fmt::format("zstd: {}", ZSTD_getErrorName(code))); }

}  // namespace

class ZstdReader::Buf : public std::streambuf {
 public:
  // Takes ownership of ds and frees it in the destructor; content is just borrowed.
  Buf(ZSTD_DStream* ds, std::span<const std::uint8_t> content, std::size_t max_size)
      : ds_(ds), in_{content.data(), content.size(), 0}, out_(ZSTD_DStreamOutSize()), max_(max_size) {}
  ~Buf() override { ZSTD_freeDStream(ds_); }

  Error error() const { return err_; }
  std::size_t produced() const { return produced_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (!done_) {
      // Input used up and nothing held back in the decoder: the end.
      if (in_.pos >= in_.size && !pending_) {
        // A frame that was started but not finished is a cut stream.
        if (in_frame_) err_ = kUnexpectedEOF;
        done_ = true;
        break;
      }
      ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
      const std::size_t ret = ZSTD_decompressStream(ds_, &ob, &in_);
      if (ZSTD_isError(ret)) {
        err_ = zstd_error(ret);
        done_ = true;
        break;
      }
      // zstd returns 0 once a frame is fully decoded and flushed, and a non-zero hint otherwise.
      in_frame_ = ret != 0;
      pending_ = ob.pos == ob.size;
      if (ob.pos == 0) continue;
      // produced_ never exceeds max_, so the subtraction cannot wrap. With max_ 20 and a first
      // chunk of 33 bytes the stream stops here, and none of that chunk is handed out.
      if (ob.pos > max_ - produced_) {
        err_ = kErrTooLarge;
        done_ = true;
        break;
      }
      produced_ += ob.pos;
      setg(out_.data(), out_.data(), out_.data() + ob.pos);
      return traits_type::to_int_type(*gptr());
    }
    setg(nullptr, nullptr, nullptr);
    return traits_type::eof();
  }

 private:
  ZSTD_DStream* ds_;
  ZSTD_inBuffer in_;
  std::vector<char> out_;
  std::size_t max_;
  std::size_t produced_ = 0;
  bool pending_ = false;   // the last call filled the output: more may be held
  bool in_frame_ = false;  // a frame has begun and not ended
  bool done_ = false;
  Error err_;
};

Result<std::unique_ptr<ZstdReader>> ZstdReader::Open(std::span<const std::uint8_t> content, std::size_t max_size) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) return Fail(Error::New("zstd: cannot create decompression stream"));
  const std::size_t init = ZSTD_initDStream(ds);
  if (ZSTD_isError(init)) {
    // Buf does not own the decoder yet, so it is freed by hand.
    ZSTD_freeDStream(ds);
    return Fail(zstd_error(init));
  }
  return std::unique_ptr<ZstdReader>(new ZstdReader(std::make_unique<Buf>(ds, content, max_size)));
}

// The istream base is constructed before buf_, so it starts with no buffer; rdbuf then attaches
// the real one and clears the error state.
ZstdReader::ZstdReader(std::unique_ptr<Buf> buf) : std::istream(nullptr), buf_(std::move(buf)) { rdbuf(buf_.get()); }

ZstdReader::~ZstdReader() = default;

Error ZstdReader::error() const { return buf_->error(); }

std::size_t ZstdReader::produced() const { return buf_->produced(); }

Result<std::vector<std::uint8_t>> ZstdCompress(std::span<const std::uint8_t> data) {
  // The bound covers the worst case, so one pass is enough and the vector is then cut to size.
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return Fail(zstd_error(n));
  out.resize(n);
  return out;
}

}  // namespace drovane::mrs
