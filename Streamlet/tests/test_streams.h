// Test streams made by the ffmpeg CLI at test time, and their reference
// NV12 decode (the ffmpeg CLI with one thread).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/peers/stream/annexb.h"

namespace streamtest {

// Returns $VELK_ROOT/streams, or /tmp/streams when the variable is unset or empty. Both folders
// are created when missing, and mkdir failures are ignored, so the returned folder may not exist.
inline std::string TempDir() {
  const char* root = std::getenv("VELK_ROOT");
  std::string dir = root && *root ? root : "/tmp";
  mkdir(dir.c_str(), 0755);
  dir += "/streams";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// std::system returns -1 when no shell could be started and otherwise a wait status. Success means
// the shell exited normally with status 0, which for an "a && b" command requires every part to
// succeed.
inline bool Run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Every field goes into StreamName, so streams with different parameters never share a cached
// file.
struct StreamParams {
  streampeer::Codec codec = streampeer::Codec::kH264;
  int width = 320;
  int height = 240;
  int frames = 30;
  int gop = 10;
  int bframes = 0;
  std::string source = "testsrc2";  // lavfi source
};

// The defaults give "h264_320x240_30_g10_b0_testsrc2".
inline std::string StreamName(const StreamParams& s) {
  return std::string(s.codec == streampeer::Codec::kH264 ? "h264" : "hevc") + "_" +
         std::to_string(s.width) + "x" + std::to_string(s.height) + "_" + std::to_string(s.frames) +
         "_g" + std::to_string(s.gop) + "_b" + std::to_string(s.bframes) + "_" + s.source;
}

// Makes (once per test folder) an Annex-B stream: parameter sets repeated at
// every key frame, no B-frames unless asked.
inline std::string MakeStream(const StreamParams& s) {
  const std::string path = TempDir() + "/" + StreamName(s) + (s.codec == streampeer::Codec::kH264 ? ".h264" : ".hevc");
  struct stat st {};
  // A non-empty file from an earlier run is reused without checking its contents. Only a finished
  // encode ever reaches this name, because of the .tmp-then-mv step below.
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + s.source +
                    "=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
                    ":rate=30 -frames:v " + std::to_string(s.frames) + " -pix_fmt yuv420p ";
  if (s.codec == streampeer::Codec::kH264) {
    // -tune zerolatency is added only when no B-frames are asked for. repeat-headers=1 repeats the
    // parameter sets before key frames, so decoding can begin at any key frame.
    cmd += "-c:v libx264 -preset ultrafast" + std::string(s.bframes ? "" : " -tune zerolatency") +
           " -bf " + std::to_string(s.bframes) + " -g " + std::to_string(s.gop) +
           " -x264-params repeat-headers=1 -f h264 ";
  } else {
    // min-keyint equal to keyint, together with open-gop=0, places a closed GOP start exactly
    // every gop frames.
    cmd += "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=" + std::to_string(s.bframes) +
           ":keyint=" + std::to_string(s.gop) + ":min-keyint=" + std::to_string(s.gop) +
           ":open-gop=0:repeat-headers=1 -f hevc ";
  }
  // The encoder writes <path>.tmp, and mv renames it only after ffmpeg succeeded, so a failed or
  // interrupted encode never leaves a file at path.
  cmd += "'" + path + ".tmp' && mv '" + path + ".tmp' '" + path + "'";
  // An empty string means failure, and Load then returns no units.
  return Run(cmd) ? path : std::string();
}

// The ffmpeg CLI's single-threaded NV12 decode of a stream file.
inline std::string ReferenceNV12(const std::string& stream) {
  const std::string ref = stream + ".nv12";
  struct stat st {};
  if (stat(ref.c_str(), &st) == 0 && st.st_size > 0) return ref;
  // The decode uses the same .tmp-then-rename scheme and the same reuse of a non-empty file as
  // MakeStream.
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1 -i '" + stream +
                          "' -pix_fmt nv12 -f rawvideo '" + ref + ".tmp' && mv '" + ref + ".tmp' '" + ref + "'";
  return Run(cmd) ? ref : std::string();
}

inline std::vector<streampeer::AccessUnit> LoadUnits(const std::string& path, streampeer::Codec codec) {
  std::string data;
  if (!streampeer::ReadFile(path, data)) return {};
  return streampeer::SplitAccessUnits(data, codec);
}

inline std::vector<std::string> LoadReference(const std::string& ref, size_t frameSize) {
  std::string data;
  std::vector<std::string> frames;
  if (!streampeer::ReadFile(ref, data) || frameSize == 0) return frames;
  // The file is split into whole frames and a trailing partial frame is dropped. A frameSize of 0
  // returns nothing.
  for (size_t off = 0; off + frameSize <= data.size(); off += frameSize) frames.push_back(data.substr(off, frameSize));
  return frames;
}

// A stream made for `s`, cut into access units, with its reference pictures
// when asked for.
struct LoadedStream {
  std::vector<streampeer::AccessUnit> units;
  std::vector<std::string> reference;
};
inline LoadedStream Load(const StreamParams& s, bool withReference = false) {
  LoadedStream out;
  const std::string stream = MakeStream(s);
  if (stream.empty()) return out;
  out.units = LoadUnits(stream, s.codec);
  if (withReference) {
    // An NV12 frame is the w*h luma plane plus interleaved chroma at half size rounded up. For
    // 320x240 that is 76800 + 2*160*120 = 115200 bytes; for 321x241, cw=161 and ch=121.
    const size_t cw = (s.width + 1) / 2, ch = (s.height + 1) / 2;
    out.reference = LoadReference(ReferenceNV12(stream), static_cast<size_t>(s.width) * s.height + 2 * cw * ch);
  }
  return out;
}

}  // namespace streamtest
