// FFmpeg decoding of one encoded frame at a time and conversion of the
// picture to NV12. The decoder is created from the first decodable frame
// (the codec is probed from its bytes) and then kept; a failed decode
// discards it so that the next frame probes anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Streamlet/LibVDecoder/src/DecoderThreadAffinity.h"
#include "VELKLog/log_rate.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Probes the codec of one frame's bytes with FFmpeg's format detection.
// Returns 0 and sets `codecId`, or an FFmpeg error code.
int get_video_codec_id_from_memory(const uint8_t* data, uint32_t size, uint32_t& codecId);

class VDecoder {
 public:
  enum class Result {
    kPicture,    // a picture came out
    kNoPicture,  // the decoder took the frame but has no picture yet
    kError,      // the frame could not be decoded; the decoder is discarded
  };
  struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t codecId = 0;
    uint32_t pictType = 0;  // 1 I, 2 P, 3 B
  };

  // Slice threads of the decoder when VELK_STREAM_DECODE_THREADS does not
  // say otherwise (measured: see Streamlet/README.md; fewer on a machine
  // with fewer cores). Frame threads are never used: each would hold a
  // picture back by one frame.
  static constexpr int kDefaultThreads = 4;
  static constexpr int kMaxThreads = 16;
  static int DefaultThreads();

  // threads: slice threads of the decoder (0: the setting).
  explicit VDecoder(int threads = 0);
  ~VDecoder();
  VDecoder(const VDecoder&) = delete;
  VDecoder& operator=(const VDecoder&) = delete;

  // A frame that the decoder of the stream so far refuses but that starts a
  // stream of another codec is decoded again in a decoder for that codec.
  Result Decode(const uint8_t* data, uint32_t size, Picture& picture);

  // Bytes of the last picture as NV12 with rows packed.
  size_t NV12Size() const;
  // Converts the last picture into `dst` (NV12, rows packed): the Y plane
  // followed by the interleaved UV plane. False when it does not fit or the
  // conversion fails (the decoder is then discarded as after a failed decode).
  // Writes with streaming stores where it can: other threads and processes
  // are sure to see them after a store fence (the frame block's write end).
  bool ConvertToNV12(uint8_t* dst, size_t capacity);
  // Same into a vector sized to the picture.
  bool ConvertToNV12(std::vector<uint8_t>& out);

  bool HasDecoder() const { return ctx_ != nullptr; }
  uint32_t CodecId() const { return codecId_; }
  std::string CodecName() const;
  void Discard();
  // The thread that opened the decoder ends while the decoder stays (the
  // decoder thread stopped, to be started again): every thread it held to a
  // processor gets its set back.
  void ThreadEnding();

 private:
  bool Open(const uint8_t* data, uint32_t size);
  Result DecodeWithContext(const uint8_t* data, uint32_t size, Picture& picture);

  int threads_;
  streamlet::DecoderThreadAffinity affinity_;  // keeps the decoder's threads apart
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  uint32_t codecId_ = 0;
  bool havePicture_ = false;
  VELK::sLog::LineBudget missCodecLog_;
};

// True when an Annex-B frame holds a key picture (H.264 IDR or parameter
// sets, HEVC IRAP or parameter sets); true for any frame of another or an
// unknown codec.
bool IsKeyFrameBitstream(const uint8_t* data, size_t size, uint32_t codecId);
// Same, and also true for a frame that begins a stream of the other of the
// two codecs (parameter sets and a key picture).
bool IsKeyFrameOfAnyCodec(const uint8_t* data, size_t size, uint32_t codecId);
