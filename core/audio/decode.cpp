// Whole-file audio decoding over libavformat/libavcodec with our own byte source behind the I/O layer.
#include "core/audio/decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libavutil/version.h>
}

#include "core/dynamic_library.h"
#include "core/log.h"
#include "core/text.h"

namespace nv {
namespace {

// The container and codec libraries, with the dozens of libraries they pull in, are loaded on the first
// decode rather than with the program: most starts decode nothing before the window is up, and loading
// them costs every start tens of milliseconds.
#define NV_AV_FUNCTIONS(X) \
  X(avutil, av_strerror) \
  X(avutil, av_log_format_line2) \
  X(avutil, av_freep) \
  X(avformat, avio_context_free) \
  X(avformat, avformat_close_input) \
  X(avcodec, avcodec_free_context) \
  X(avcodec, av_packet_free) \
  X(avutil, av_frame_free) \
  X(avutil, av_dict_free) \
  X(avutil, av_sample_fmt_is_planar) \
  X(avutil, av_get_bytes_per_sample) \
  X(avutil, av_get_packed_sample_fmt) \
  X(avcodec, avcodec_receive_frame) \
  X(avutil, av_frame_unref) \
  X(avcodec, avcodec_get_name) \
  X(avutil, av_log_set_callback) \
  X(avutil, av_max_alloc) \
  X(avutil, av_malloc) \
  X(avformat, avio_alloc_context) \
  X(avutil, av_free) \
  X(avformat, avformat_alloc_context) \
  X(avutil, av_dict_set) \
  X(avformat, avformat_open_input) \
  X(avcodec, avcodec_find_decoder) \
  X(avcodec, avcodec_alloc_context3) \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_open2) \
  X(avcodec, av_packet_alloc) \
  X(avutil, av_frame_alloc) \
  X(avformat, av_read_frame) \
  X(avcodec, avcodec_send_packet) \
  X(avcodec, av_packet_unref)

struct AvLibraries {
#define NV_AV_POINTER(lib, name) decltype(&::name) name = nullptr;
  NV_AV_FUNCTIONS(NV_AV_POINTER)
#undef NV_AV_POINTER
};

// The libraries once loaded, or why they could not be.
const Result<AvLibraries>& av_libraries() {
  static const Result<AvLibraries> loaded = []() -> Result<AvLibraries> {
    auto avutil = DynamicLibrary::open(fmt::format("libavutil.so.{}", LIBAVUTIL_VERSION_MAJOR));
    if (!avutil) return with_context(avutil.error(), "audio decoder unavailable");
    auto avcodec = DynamicLibrary::open(fmt::format("libavcodec.so.{}", LIBAVCODEC_VERSION_MAJOR));
    if (!avcodec) return with_context(avcodec.error(), "audio decoder unavailable");
    auto avformat = DynamicLibrary::open(fmt::format("libavformat.so.{}", LIBAVFORMAT_VERSION_MAJOR));
    if (!avformat) return with_context(avformat.error(), "audio decoder unavailable");
    AvLibraries av;
#define NV_AV_BIND(lib, name) \
  if (auto bound = lib->bind(#name, av.name); !bound) return with_context(bound.error(), "audio decoder unavailable");
    NV_AV_FUNCTIONS(NV_AV_BIND)
#undef NV_AV_BIND
    return av;
  }();
  return loaded;
}

// Only called once av_libraries() has loaded.
const AvLibraries& av() { return *av_libraries(); }

constexpr int kReadAheadBytes = 64 * 1024;
constexpr std::string_view kLogTarget = "norvane_core::audio";
// The largest single allocation the container and codec layers may make. Sizes read from a damaged
// header (a 200-byte WAV announcing a 1.3 GB metadata chunk) otherwise make them allocate and clear
// gigabytes before failing; real files need a few megabytes at most (sample tables, cover pictures).
constexpr size_t kMaxAvAllocationBytes = size_t{256} << 20;

// Containers an audio file may come in. Anything else (playlists, image sequences, network
// descriptions) could make the demuxer open further paths or URLs named inside the data.
constexpr const char* kAudioContainers =
    "wav,w64,flac,mp3,ogg,aac,mov,matroska,aiff,caf,au,wv,ape,asf,amr,ac3,eac3,mpc,mpc8,tta,dts,dsf,"
    "truehd,mlp,loas,latm,voc,xwma";

std::string av_error_text(int code) {
  if (code == AVERROR_EOF) return "unexpected end of file";
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av().av_strerror(code, text, sizeof text);
  return text;
}

// The decoder's own errors: what failed, then the container or codec layer's reason.
tl::unexpected<Error> av_fail(std::string_view what, int code) {
  return failf("{} ({})", what, av_error_text(code));
}

// The container and codec layers' own diagnostics go to the log at debug level, not to stderr.
void forward_av_log(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING || !log::enabled(log::Level::Debug, kLogTarget)) return;
  char line[1024];
  int print_prefix = 1;
  va_list copy;
  va_copy(copy, args);
  av().av_log_format_line2(object, level, format, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  log::write(log::Level::Debug, kLogTarget, text);
}

class FileSource final : public MediaSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  int64_t read(uint8_t* buffer, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  int64_t seek(int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_, offset, whence);
    return pos < 0 ? -errno : pos;
  }
  int64_t size() override {
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here < 0) return -errno;
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return -errno;
    if (::lseek(fd_, here, SEEK_SET) < 0) return -errno;
    return end;
  }

 private:
  int fd_;
};

int read_packet(void* opaque, uint8_t* buffer, int size) {
  int64_t n = static_cast<MediaSource*>(opaque)->read(buffer, static_cast<size_t>(std::max(size, 0)));
  if (n == 0) return AVERROR_EOF;
  if (n < 0) return AVERROR(static_cast<int>(-n));
  return static_cast<int>(n);
}

int64_t seek_packet(void* opaque, int64_t offset, int whence) {
  auto* source = static_cast<MediaSource*>(opaque);
  if (whence & AVSEEK_SIZE) return source->size();
  int64_t pos = source->seek(offset, whence & ~AVSEEK_FORCE);
  return pos < 0 ? AVERROR(static_cast<int>(-pos)) : pos;
}

// The data must never make the demuxer open anything beside the source it was given.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av().av_freep(&io->buffer);
    av().avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { av().avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct DictDeleter {
  void operator()(AVDictionary* d) const { av().av_dict_free(&d); }
};

// One sample of any decoded format as a float in [-1, 1]: unsigned integers centred on their
// midpoint, signed integers scaled by 2^(bits-1), doubles narrowed.
template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, uint8_t>) return (static_cast<float>(v) - 128.0f) * (1.0f / 128.0f);
  if constexpr (std::is_same_v<T, int16_t>) return static_cast<float>(v) * (1.0f / 32768.0f);
  if constexpr (std::is_same_v<T, int32_t>) return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
  if constexpr (std::is_same_v<T, int64_t>) return static_cast<float>(static_cast<double>(v) * 0x1p-63);
  if constexpr (std::is_same_v<T, float>) return v;
  if constexpr (std::is_same_v<T, double>) return static_cast<float>(v);
}

template <class T>
void append_samples(const uint8_t* src, size_t stride, size_t count, std::vector<float>& out) {
  size_t start = out.size();
  out.resize(start + count);
  float* dst = out.data() + start;
  for (size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, src + i * stride * sizeof(T), sizeof(T));
    dst[i] = to_float(v);
  }
}

// Room reserved up front from the container's announced duration, all channels together (1 GiB of
// address space at most). Only a reservation: pages nobody writes cost nothing, a stream longer than
// announced still grows, and a header that lies wastes only untouched address space. Growing from empty
// instead copies and faults in every sample about three times over.
// It is also held to a generous number of samples per byte of the source (far above what the most
// compact codecs reach on real audio), so a small file never reserves much.
constexpr uint64_t kMaxReservedSamples = uint64_t{1} << 28;
constexpr uint64_t kMaxReservedSamplesPerByte = 256;

class Collector {
 public:
  // `announced_seconds`: the container's duration of the stream, 0 when unknown; `source_bytes`: the
  // source's size, negative when unknown.
  Collector(double announced_seconds, int64_t source_bytes)
      : announced_seconds_(announced_seconds),
        reserve_limit_(source_bytes < 0 ? kMaxReservedSamples
                                        : std::min(kMaxReservedSamples,
                                                   uint64_t(source_bytes) * kMaxReservedSamplesPerByte)) {}

  // Appends one decoded frame. The first frame fixes the channel count and rate; a later frame with
  // more channels has its extra channels left out, one with fewer leaves the missing ones behind.
  Status add(const AVFrame& frame) {
    int k = frame.ch_layout.nb_channels;
    if (!started_) {
      if (k <= 0 || k > kMaxDecodedChannels) return failf("unsupported channel count {}", k);
      if (frame.sample_rate <= 0 || static_cast<uint32_t>(frame.sample_rate) > kMaxDecodedSampleRateHz)
        return failf("unsupported sample rate {} Hz", frame.sample_rate);
      audio_.sample_rate = static_cast<uint32_t>(frame.sample_rate);
      audio_.channels.assign(static_cast<size_t>(k), {});
      started_ = true;
      if (announced_seconds_ > 0 && announced_seconds_ < 1e7) {
        double frames = (announced_seconds_ + 1.0) * frame.sample_rate;  // a second to spare
        auto per_channel = static_cast<uint64_t>(std::min(frames, double(reserve_limit_ / uint64_t(k))));
        for (auto& c : audio_.channels) c.reserve(per_channel);
      }
    }
    if (k <= 0 || frame.nb_samples <= 0) return {};
    auto format = static_cast<AVSampleFormat>(frame.format);
    bool planar = av().av_sample_fmt_is_planar(format);
    size_t used = std::min(static_cast<size_t>(k), audio_.channels.size());
    size_t count = static_cast<size_t>(frame.nb_samples);
    for (size_t c = 0; c < used; ++c) {
      const uint8_t* plane = planar ? frame.extended_data[c] : frame.extended_data[0];
      if (!plane) return fail("decoded frame without sample data");
      size_t bytes = static_cast<size_t>(av().av_get_bytes_per_sample(format));
      const uint8_t* src = planar ? plane : plane + c * bytes;
      size_t stride = planar ? 1 : static_cast<size_t>(k);
      auto& out = audio_.channels[c];
      switch (av().av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: append_samples<uint8_t>(src, stride, count, out); break;
        case AV_SAMPLE_FMT_S16: append_samples<int16_t>(src, stride, count, out); break;
        case AV_SAMPLE_FMT_S32: append_samples<int32_t>(src, stride, count, out); break;
        case AV_SAMPLE_FMT_S64: append_samples<int64_t>(src, stride, count, out); break;
        case AV_SAMPLE_FMT_FLT: append_samples<float>(src, stride, count, out); break;
        case AV_SAMPLE_FMT_DBL: append_samples<double>(src, stride, count, out); break;
        default: return failf("unsupported sample format {}", static_cast<int>(format));
      }
    }
    return {};
  }

  Result<DecodedAudio> finish() && {
    if (audio_.channels.empty() || audio_.channels.front().empty()) return fail("file contains no audio");
    return std::move(audio_);
  }

 private:
  double announced_seconds_;
  uint64_t reserve_limit_;
  bool started_ = false;
  DecodedAudio audio_;
};

// Takes every frame the decoder has ready. Malformed data drops what it spoiled and decoding goes on.
Status drain(AVCodecContext& codec, AVFrame& frame, Collector& out) {
  for (;;) {
    int ret = av().avcodec_receive_frame(&codec, &frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
    if (ret == AVERROR_INVALIDDATA) continue;
    if (ret < 0) return av_fail("decode error", ret);
    Status added = out.add(frame);
    av().av_frame_unref(&frame);
    if (!added) return added;
  }
}

std::string codec_name(AVCodecID id) {
  return fmt::format("unsupported codec {}", av().avcodec_get_name(id));
}

}  // namespace

int64_t MemorySource::read(uint8_t* buffer, size_t size) {
  size_t n = pos_ < bytes_.size() ? std::min(size, bytes_.size() - pos_) : 0;
  if (n > 0) std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

int64_t MemorySource::seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                     : whence == SEEK_END   ? static_cast<int64_t>(bytes_.size())
                                                            : -1;
  if (base < 0) return -EINVAL;
  // Positions past the end are allowed (reads there give nothing), as with a file.
  if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base)) return -EINVAL;
  pos_ = static_cast<size_t>(base + offset);
  return base + offset;
}

Result<DecodedAudio> decode_source(MediaSource& source, std::optional<std::string_view> hint) {
  if (const auto& libraries = av_libraries(); !libraries) return tl::unexpected(libraries.error());
  static std::once_flag setup_once;
  std::call_once(setup_once, [] {
    av().av_log_set_callback(forward_av_log);
    av().av_max_alloc(kMaxAvAllocationBytes);
  });
  auto* io_buffer = static_cast<uint8_t*>(av().av_malloc(kReadAheadBytes));
  if (!io_buffer) return av_fail("out of memory", AVERROR(ENOMEM));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      av().avio_alloc_context(io_buffer, kReadAheadBytes, 0, &source, read_packet, nullptr, seek_packet));
  if (!io) {
    av().av_free(io_buffer);
    return av_fail("out of memory", AVERROR(ENOMEM));
  }
  // A pipe cannot go back: told so, the demuxers read straight on instead of skipping ahead to look for
  // trailing chunks and failing to return to the samples they skipped.
  if (source.seek(0, SEEK_CUR) < 0) io->seekable = 0;

  AVFormatContext* raw_format = av().avformat_alloc_context();
  if (!raw_format) return av_fail("out of memory", AVERROR(ENOMEM));
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_format->io_open = refuse_nested_open;
  AVDictionary* raw_options = nullptr;
  av().av_dict_set(&raw_options, "format_whitelist", kAudioContainers, 0);
  std::unique_ptr<AVDictionary, DictDeleter> options(raw_options);
  // The name is only read for its extension, which weighs in the probing; nothing is opened by it.
  std::string name = hint ? "source." + std::string(*hint) : std::string();
  int ret = av().avformat_open_input(&raw_format, name.c_str(), nullptr, &raw_options);
  options.release();
  options.reset(raw_options);
  // avformat_open_input frees the context on failure.
  if (ret < 0) return av_fail("unrecognised or damaged audio file", ret);
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);

  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      stream = format->streams[i];
      break;
    }
  }
  if (!stream) return fail("no decodable audio track");

  // Said from the header, before a codec refuses such a stream with a reason of its own.
  if (const int k = stream->codecpar->ch_layout.nb_channels; k > kMaxDecodedChannels)
    return failf("unsupported channel count {}", k);
  const AVCodec* decoder = av().avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) return av_fail(codec_name(stream->codecpar->codec_id), AVERROR_DECODER_NOT_FOUND);
  std::unique_ptr<AVCodecContext, CodecDeleter> codec(av().avcodec_alloc_context3(decoder));
  if (!codec) return av_fail("out of memory", AVERROR(ENOMEM));
  if ((ret = av().avcodec_parameters_to_context(codec.get(), stream->codecpar)) < 0)
    return av_fail(codec_name(stream->codecpar->codec_id), ret);
  codec->pkt_timebase = stream->time_base;
  codec->thread_count = 1;  // decoding runs on the caller's thread only
  if ((ret = av().avcodec_open2(codec.get(), decoder, nullptr)) < 0)
    return av_fail(codec_name(stream->codecpar->codec_id), ret);

  std::unique_ptr<AVPacket, PacketDeleter> packet(av().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av().av_frame_alloc());
  if (!packet || !frame) return av_fail("out of memory", AVERROR(ENOMEM));

  double announced_seconds = 0;
  if (stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0)
    announced_seconds = double(stream->duration) * av_q2d(stream->time_base);
  else if (format->duration > 0)
    announced_seconds = double(format->duration) / AV_TIME_BASE;
  Collector collector(announced_seconds, source.size());
  for (;;) {
    ret = av().av_read_frame(format.get(), packet.get());
    if (ret == AVERROR_EOF) break;
    if (ret < 0) return av_fail("read error", ret);
    if (packet->stream_index != stream->index) {
      av().av_packet_unref(packet.get());
      continue;
    }
    ret = av().avcodec_send_packet(codec.get(), packet.get());
    av().av_packet_unref(packet.get());
    if (ret == AVERROR_INVALIDDATA) continue;
    if (ret < 0 && ret != AVERROR(EAGAIN)) return av_fail("decode error", ret);
    if (auto drained = drain(*codec, *frame, collector); !drained) return tl::unexpected(drained.error());
  }
  // Flush: the decoder may still hold frames (codec delay, the last block).
  ret = av().avcodec_send_packet(codec.get(), nullptr);
  if (ret < 0 && ret != AVERROR_EOF) return av_fail("decode error", ret);
  if (auto drained = drain(*codec, *frame, collector); !drained) return tl::unexpected(drained.error());
  return std::move(collector).finish();
}

Result<DecodedAudio> decode_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a named pipe without a writer must not hold the open; reads block again afterwards.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return with_context(Error(std::strerror(errno)), "open {}", path.string());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileSource source(fd);
  std::optional<std::string_view> hint;
  std::string ext = path.extension().string();
  if (ext.size() > 1) ext.erase(0, 1);
  else ext.clear();
  // Only a hint in valid UTF-8 is passed on; any other extension leaves the probing to the data.
  if (!ext.empty() && is_valid_utf8(ext)) hint = ext;
  return decode_source(source, hint);
}

Result<DecodedAudio> decode_memory(std::span<const uint8_t> bytes, std::string_view hint) {
  MemorySource source(bytes);
  return decode_source(source, hint);
}

}  // namespace nv
