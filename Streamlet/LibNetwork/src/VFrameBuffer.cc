#include "Streamlet/LibNetwork/src/VFrameBuffer.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "Streamlet/include/StreamClock.h"
#include "VELKLog/log.h"

VFrameBuffer::VFrameBuffer(size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

bool VFrameBuffer::insert(const VStreamPacketHeader& packet, const uint8_t* body, size_t bodyLen) {
  LogRate();
  const uint32_t idx = packet.frameidx;

  // A packet of the frame handed on last, or of one shortly before it, is
  // late or repeated: that frame is gone already. But a sender that stopped
  // and started again numbers its frames anew, possibly just below where it
  // was: a frame handed on under such an index is joined again, and when
  // it turns out to be another frame, the numbering has restarted.
  if (lastHanded_ && static_cast<uint32_t>(*lastHanded_ - idx) < kLateWindow && !FindHanded(idx)) return false;

  auto it = frames_.find(idx);
  if (it == frames_.end()) {
    it = frames_.emplace(idx, Frame{}).first;
    if (frames_.size() >= kMaxFrames) {
      auto oldest = frames_.begin();
      if (oldest->first == idx) ++oldest;
      frames_.erase(oldest);
    }
  }
  Frame& f = it->second;
  if (f.broken) return false;

  const uint16_t pi = packet.pkgindx;
  if (pi < f.seen.size() && f.seen[pi]) return false;  // duplicate
  if ((f.final >= 0 && pi > f.final) ||
      (packet.is_final && (f.final >= 0 || (f.received > 0 && f.highest > pi)))) {
    f.broken = true;  // packets beyond the last one: the frame cannot be whole
    f.data = std::string();
    f.chunks = {};
    return false;
  }
  if (f.data.size() + bodyLen > maxFrameBytes_) {
    LOG(ERROR) << "frame too large, dropped: frameidx=" << idx << " size>" << maxFrameBytes_;
    f.broken = true;
    f.data = std::string();
    f.chunks = {};
    return false;
  }

  if (pi != f.received) f.inOrder = false;  // bodies need sorting at the end
  if (f.seen.size() <= pi) f.seen.resize(pi + 1u, false);
  f.seen[pi] = true;
  f.chunks.push_back(Chunk{pi, static_cast<uint32_t>(f.data.size()), static_cast<uint32_t>(bodyLen)});
  f.data.append(reinterpret_cast<const char*>(body), bodyLen);
  f.highest = f.received == 0 ? pi : std::max(f.highest, pi);
  ++f.received;
  if (packet.is_final) f.final = pi;

  if (f.final >= 0 && f.received == static_cast<uint32_t>(f.final) + 1) return Complete(idx);
  return false;
}

size_t VFrameBuffer::Fingerprint(const std::string& bytes) {
  // The whole frame when small; else its size, head and tail (a repeat is
  // the same bytes, another frame differs in size or in its slice headers).
  constexpr size_t kPart = 32 * 1024;
  const std::hash<std::string_view> hash;
  if (bytes.size() <= 2 * kPart) return hash(bytes);
  const std::string_view v(bytes);
  return hash(v.substr(0, kPart)) ^ (hash(v.substr(v.size() - kPart)) * 31) ^ bytes.size();
}

const VFrameBuffer::Handed* VFrameBuffer::FindHanded(uint32_t idx) const {
  for (const Handed& h : handed_)
    if (h.index == idx) return &h;
  return nullptr;
}

bool VFrameBuffer::Complete(uint32_t idx) {
  Frame& f = frames_[idx];
  if (f.inOrder) {
    ready_ = std::move(f.data);
  } else {
    std::sort(f.chunks.begin(), f.chunks.end(),
              [](const Chunk& a, const Chunk& b) { return a.index < b.index; });
    ready_.clear();
    ready_.reserve(f.data.size());
    for (const Chunk& p : f.chunks) ready_.append(f.data, p.offset, p.length);
  }
  frames_.erase(idx);
  const size_t fingerprint = Fingerprint(ready_);
  if (lastHanded_ && static_cast<int32_t>(idx - *lastHanded_) <= 0) {
    const Handed* h = FindHanded(idx);
    if (h && h->size == ready_.size() && h->hash == fingerprint) {
      ready_ = std::string();  // the same frame again
      return false;
    }
    // Another frame under an index at or below the last one: the sender
    // restarted its numbering. What the map still holds is left over from
    // the old numbering and would mix with the new frames.
    uint64_t heldBack = 0;
    if (restartLines_.Allow(heldBack))
      LOG(INFO) << "stream numbering restarted: frameidx=" << idx << " after " << *lastHanded_ << " (" << heldBack
                << " such lines left out)";
    frames_.clear();
    handed_.clear();
  }
  handed_.push_back(Handed{idx, ready_.size(), fingerprint});
  if (handed_.size() > kLateWindow) handed_.pop_front();
  readyIndex_ = idx;
  lastHanded_ = idx;
  // The frame and every unfinished frame before it leave the map: those can
  // no longer be handed on in order.
  for (auto it = frames_.begin(); it != frames_.end();) {
    const auto behind = static_cast<int32_t>(idx - it->first);
    if (behind >= 0)
      it = frames_.erase(it);
    else
      ++it;
  }
  return true;
}

std::optional<uint32_t> VFrameBuffer::take(std::string& out) {
  if (!readyIndex_) {
    out.clear();
    return std::nullopt;
  }
  out = std::move(ready_);
  ready_ = std::string();
  auto idx = readyIndex_;
  readyIndex_.reset();
  return idx;
}

void VFrameBuffer::LogRate() {
  ++packetsSinceLog_;
  const uint32_t now = streamlet::ProcessClockMs();
  if (!rateLogged_ || now - lastRateLog_ >= 3000) {
    LOG(INFO) << packetsSinceLog_ / 3 << "(packs/s)";
    packetsSinceLog_ = 0;
    lastRateLog_ = now;
    rateLogged_ = true;
  }
}
