#include "Streamlet/LibVDecoder/src/VDecoder.h"

#include <algorithm>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "VELKLog/log.h"
#include "VELKLog/log_rate.h"
#include "platform/settings.h"

namespace {

std::string AvErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReadPacket(void* opaque, uint8_t* buf, int bufSize) {
  auto* r = static_cast<MemoryReader*>(opaque);
  const size_t left = r->size - r->pos;
  if (left == 0) return AVERROR_EOF;
  const size_t n = std::min(left, static_cast<size_t>(bufSize));
  std::memcpy(buf, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

#if defined(__SSE2__)
// Copies n bytes with stores that bypass the cache. The picture goes to
// the shared block for another process to read; stores that went through
// the cache would first read every line of the destination in, for
// nothing. Uncached stores may pass the stores around them: the block's
// write begin and end fence them (Streamlet/include/VFrameShm.h).
void CopyUncached(uint8_t* dst, const uint8_t* src, size_t n) {
  const size_t head = std::min(n, static_cast<size_t>((16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16));
  std::memcpy(dst, src, head);
  dst += head;
  src += head;
  n -= head;
  for (; n >= 64; n -= 64, dst += 64, src += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
  }
  for (; n >= 16; n -= 16, dst += 16, src += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  std::memcpy(dst, src, n);
}
#else
void CopyUncached(uint8_t* dst, const uint8_t* src, size_t n) { std::memcpy(dst, src, n); }
#endif

void CopyYuv420pToNV12(const uint8_t* const src[], const int stride[], int w, int h, uint8_t* dst) {
  const size_t width = static_cast<size_t>(w);
  if (stride[0] == w) {
    CopyUncached(dst, src[0], width * static_cast<size_t>(h));
  } else {
    for (int y = 0; y < h; ++y) CopyUncached(dst + width * y, src[0] + static_cast<ptrdiff_t>(stride[0]) * y, width);
  }
  uint8_t* uv = dst + width * static_cast<size_t>(h);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // A row is interleaved in a small buffer of its own, which stays in the
  // cache, and goes to the block from there.
  std::vector<uint8_t> row(static_cast<size_t>(2 * cw));
  for (int y = 0; y < ch; ++y) {
    const uint8_t* u = src[1] + static_cast<ptrdiff_t>(stride[1]) * y;
    const uint8_t* v = src[2] + static_cast<ptrdiff_t>(stride[2]) * y;
    uint8_t* out = row.data();
    int x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= cw; x += 16) {
      const __m128i u16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
      const __m128i v16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(u16, v16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(u16, v16));
    }
#endif
    for (; x < cw; ++x) {
      out[2 * x] = u[x];
      out[2 * x + 1] = v[x];
    }
    CopyUncached(uv + static_cast<size_t>(2 * cw) * y, out, row.size());
  }
}

// The probe's failures, one line per frame that is no stream of a known
// format: a sender decides how many. A budget for each kind of line.
VELK::sLog::LineBudget openFailLog;
VELK::sLog::LineBudget streamInfoFailLog;
VELK::sLog::LineBudget noVideoLog;

const AVStream* FirstVideoStream(const AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return fmt->streams[i];
  return nullptr;
}

}  // namespace

int get_video_codec_id_from_memory(const uint8_t* data, uint32_t size, uint32_t& codecId) {
  if (!data || size == 0) return AVERROR(EINVAL);
  constexpr int kIoSize = 4096;
  MemoryReader reader{data, size, 0};
  auto* ioBuf = static_cast<uint8_t*>(av_malloc(kIoSize));
  AVIOContext* io = ioBuf ? avio_alloc_context(ioBuf, kIoSize, 0, &reader, ReadPacket, nullptr, nullptr)
                          : nullptr;
  AVFormatContext* fmt = io ? avformat_alloc_context() : nullptr;
  int ret = 0;
  if (!fmt) {
    ret = AVERROR(ENOMEM);
  } else {
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    ret = avformat_open_input(&fmt, nullptr, nullptr, nullptr);  // frees fmt on failure
    if (ret < 0) {
      if (uint64_t skipped = 0; openFailLog.Allow(&skipped))
        LOG(ERROR) << "Could not open input error:" << AvErrorText(ret) << " size:" << size
                   << VELK::sLog::SkippedNote(skipped);
    } else {
      // A raw video demuxer (H.264, HEVC) names its codec when the input
      // opens. Only a format that does not is searched for its streams,
      // which decodes the data.
      const AVStream* video = FirstVideoStream(fmt);
      if (!video || video->codecpar->codec_id == AV_CODEC_ID_NONE) {
        if ((ret = avformat_find_stream_info(fmt, nullptr)) >= 0)
          video = FirstVideoStream(fmt);
        else if (uint64_t skipped = 0; streamInfoFailLog.Allow(&skipped))
          LOG(ERROR) << "Could not find stream info error:" << AvErrorText(ret) << " size:" << size
                     << VELK::sLog::SkippedNote(skipped);
      }
      if (ret >= 0) {
        if (video) {
          codecId = video->codecpar->codec_id;
          ret = 0;
        } else {
          ret = AVERROR_STREAM_NOT_FOUND;
          if (uint64_t skipped = 0; noVideoLog.Allow(&skipped))
            LOG(ERROR) << "No video stream found" << " size:" << size << VELK::sLog::SkippedNote(skipped);
        }
      }
    }
    if (fmt) avformat_close_input(&fmt);
  }
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  } else {
    av_free(ioBuf);
  }
  return ret;
}

int VDecoder::DefaultThreads() {
  // Never more threads than cores: slice threads waiting for a core slow
  // every picture down.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<int>(
      velk::platform::SettingInt("VELK_STREAM_DECODE_THREADS", std::min(kDefaultThreads, cores), 1, kMaxThreads));
}

VDecoder::VDecoder(int threads) : threads_(threads > 0 ? std::min(threads, kMaxThreads) : DefaultThreads()) {}

VDecoder::~VDecoder() {
  Discard();
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  sws_freeContext(sws_);
}

void VDecoder::Discard() {
  affinity_.Release();
  avcodec_free_context(&ctx_);  // ends the decoder's threads
  havePicture_ = false;
}

void VDecoder::ThreadEnding() { affinity_.Release(); }

std::string VDecoder::CodecName() const {
  return avcodec_get_name(static_cast<AVCodecID>(codecId_));
}

bool VDecoder::Open(const uint8_t* data, uint32_t size) {
  uint32_t id = 0;
  get_video_codec_id_from_memory(data, size, id);
  codecId_ = id;
  const AVCodec* codec = id ? avcodec_find_decoder(static_cast<AVCodecID>(id)) : nullptr;
  if (!codec) {
    // Every frame that is no stream of a known codec gets here: a sender
    // decides how many.
    if (uint64_t skipped = 0; missCodecLog_.Allow(&skipped))
      LOG(ERROR) << "miss codec: " << avcodec_get_name(static_cast<AVCodecID>(id))
                 << VELK::sLog::SkippedNote(skipped);
    return false;
  }
  ctx_ = avcodec_alloc_context3(codec);
  if (!ctx_) {
    LOG(ERROR) << "avcodec_alloc_context3 return null";
    return false;
  }
  // Slice threads only: frame threads would hold pictures back and add a
  // frame of latency per thread.
  ctx_->thread_type = FF_THREAD_SLICE;
  ctx_->thread_count = threads_;
  affinity_.BeforeOpen();  // FFmpeg starts the slice threads in the open
  const int ret = avcodec_open2(ctx_, codec, nullptr);
  affinity_.AfterOpen(ret >= 0);
  if (ret < 0) {
    LOG(ERROR) << "faild to avcodec_open2" << " err:" << AvErrorText(ret);
    avcodec_free_context(&ctx_);
    return false;
  }
  return true;
}

VDecoder::Result VDecoder::Decode(const uint8_t* data, uint32_t size, Picture& picture) {
  havePicture_ = false;
  if (size == 0) return Result::kNoPicture;  // an empty packet would put the decoder into draining
  const bool reused = ctx_ != nullptr;
  if (reused) affinity_.Review();
  if (!ctx_ && !Open(data, size)) return Result::kError;
  const Result result = DecodeWithContext(data, size, picture);
  if (result != Result::kError || !reused) return result;
  // The decoder of the stream so far refused the frame. When the frame
  // starts a stream of another codec (the sender switched codec), it is the
  // new stream's key frame: open a decoder for it and decode it again
  // rather than lose the new stream's first group of pictures.
  const uint32_t previous = codecId_;
  if (!Open(data, size)) return Result::kError;
  if (codecId_ == previous) return Result::kError;  // the frame itself is bad; keep the fresh decoder
  LOG(INFO) << "codec changed: " << avcodec_get_name(static_cast<AVCodecID>(previous)) << " -> " << CodecName()
            << ", frame decoded again";
  return DecodeWithContext(data, size, picture);
}

VDecoder::Result VDecoder::DecodeWithContext(const uint8_t* data, uint32_t size, Picture& picture) {
  picture.codecId = codecId_;
  if (!packet_ && !(packet_ = av_packet_alloc())) {
    LOG(ERROR) << "faild to av_packet_alloc";
    Discard();
    return Result::kError;
  }
  if (!frame_ && !(frame_ = av_frame_alloc())) {
    LOG(ERROR) << "faild to av_frame_alloc";
    Discard();
    return Result::kError;
  }
  // The packet refers to the caller's bytes; the decoder copies what it keeps.
  av_packet_unref(packet_);
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = static_cast<int>(size);
  bool gotPicture = false;
  int ret = avcodec_send_packet(ctx_, packet_);
  if (ret == AVERROR(EAGAIN)) {
    // The decoder holds a picture it has not handed out: that picture is
    // this call's output, and the packet goes in after it.
    av_frame_unref(frame_);
    if (avcodec_receive_frame(ctx_, frame_) == 0) {
      gotPicture = true;
      ret = avcodec_send_packet(ctx_, packet_);
    }
  }
  packet_->data = nullptr;
  packet_->size = 0;
  if (ret < 0) {
    LOG(ERROR) << "faild to avcodec_send_packet err:" << AvErrorText(ret);
    Discard();
    return Result::kError;
  }
  if (!gotPicture) {
    av_frame_unref(frame_);
    ret = avcodec_receive_frame(ctx_, frame_);
    if (ret == AVERROR(EAGAIN)) return Result::kNoPicture;
    if (ret != 0) {
      Discard();
      return Result::kError;
    }
  }
  picture.width = static_cast<uint32_t>(frame_->width);
  picture.height = static_cast<uint32_t>(frame_->height);
  picture.pictType = static_cast<uint32_t>(frame_->pict_type);
  havePicture_ = true;
  return Result::kPicture;
}

size_t VDecoder::NV12Size() const {
  if (!havePicture_) return 0;
  const int n = av_image_get_buffer_size(AV_PIX_FMT_NV12, frame_->width, frame_->height, 1);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool VDecoder::ConvertToNV12(uint8_t* dst, size_t capacity) {
  if (!havePicture_) return false;
  const int w = frame_->width, h = frame_->height;
  const size_t need = NV12Size();
  if (need == 0 || need > capacity) return false;
  if (frame_->format == AV_PIX_FMT_YUV420P) {
    // What the stream's decoders give: the luma plane is one copy and the
    // chroma planes are interleaved in one pass (what the scaler does for
    // this pair of formats at one size, without its set-up and passes).
    CopyYuv420pToNV12(frame_->data, frame_->linesize, w, h, dst);
    return true;
  }
  sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h,
                              AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws_) {
    LOG(ERROR) << "SwsContext is null";
    Discard();
    return false;
  }
  uint8_t* planes[4] = {nullptr};
  int linesizes[4] = {0};
  if (av_image_fill_arrays(planes, linesizes, dst, AV_PIX_FMT_NV12, w, h, 1) < 0) return false;
  sws_scale(sws_, frame_->data, frame_->linesize, 0, h, planes, linesizes);
  return true;
}

bool VDecoder::ConvertToNV12(std::vector<uint8_t>& out) {
  out.resize(NV12Size());
  return !out.empty() && ConvertToNV12(out.data(), out.size());
}

namespace {

// NAL unit types present in an Annex-B frame, as a bit mask (bit n: type n).
// HEVC units of key types count only in the base layer with TemporalId 0,
// which parameter sets and key pictures always have.
uint64_t NalTypes(const uint8_t* data, size_t size, bool hevc) {
  uint64_t types = 0;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t b = data[i + 3];
    i += 2;
    if (b & 0x80) continue;  // forbidden bit
    if (!hevc) {
      types |= 1ull << (b & 0x1f);
    } else if (i + 2 < size && data[i + 2] == 0x01) {
      types |= 1ull << ((b >> 1) & 0x3f);
    }
  }
  return types;
}

constexpr uint64_t kH264Key = 1ull << 5 | 1ull << 7;  // IDR slice, SPS
constexpr uint64_t kHevcIrap = 0x3full << 16;         // BLA, IDR, CRA
constexpr uint64_t kHevcParams = 1ull << 32 | 1ull << 33;

}  // namespace

bool IsKeyFrameBitstream(const uint8_t* data, size_t size, uint32_t codecId) {
  // Without a known codec the NAL headers cannot be told apart (an H.264
  // P slice reads as an HEVC parameter set): take the frame as key.
  if (codecId == AV_CODEC_ID_H264) return (NalTypes(data, size, false) & kH264Key) != 0;
  if (codecId == AV_CODEC_ID_HEVC) return (NalTypes(data, size, true) & (kHevcIrap | kHevcParams)) != 0;
  return true;
}

bool IsKeyFrameOfAnyCodec(const uint8_t* data, size_t size, uint32_t codecId) {
  if (IsKeyFrameBitstream(data, size, codecId)) return true;
  // The first frame after a codec switch: of the other codec, only a frame
  // with both its parameter sets and a key picture counts, since single NAL
  // headers of one codec can read as key units of the other.
  if (codecId == AV_CODEC_ID_H264) {
    const uint64_t t = NalTypes(data, size, true);
    return (t & kHevcIrap) && (t & kHevcParams);
  }
  if (codecId == AV_CODEC_ID_HEVC) {
    const uint64_t t = NalTypes(data, size, false);
    return (t & kH264Key) == kH264Key;
  }
  return false;
}
