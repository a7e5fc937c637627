// The CH567 bridge's frame as the reader thread takes it from the device:
// id, text length and text in one report of at most 512 bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Wirehub/src/hid_process.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // exactly the bytes one read delivered, so a read beyond them is seen
  const size_t n = std::min(size, wirehub::kFrameSize);
  std::vector<unsigned char> frame(data, data + n);
  int id = -1;
  std::string text;
  const int r = wirehub::ParseWinFrame(frame.data(), static_cast<int>(n), &id, &text);
  if (r == 1) {
    FUZZ_EXPECT(id >= 0 && id <= wirehub::kMaxMsgId);
    FUZZ_EXPECT(!text.empty() && text.size() + wirehub::kFrameHeader <= n);
    wirehub::HidProcess::Instance()->IsValidMsg(text);
  } else {
    FUZZ_EXPECT(text.empty());
  }
  return 0;
}
