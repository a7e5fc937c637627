// The answer of the Android device or camera bar to a 39-byte command
// report: the command report built from fuzzed values and a fuzzed answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AndroidDeviceMgr/AndroidDevMgr.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int cmd = in.ConsumeIntegral<uint8_t>();
  const int value = in.ConsumeIntegral<int>();
  const bool same_data = in.ConsumeBool();
  const std::string text = in.ConsumeRandomLengthString(48);
  unsigned char report[wirehub::kCommandReportSize];
  wirehub::BuildCommandReport(cmd, value, text, report);
  FUZZ_EXPECT(report[0] == wirehub::kCommandReportId && report[1] == cmd);

  // the answer, exactly as many bytes as were read
  const std::vector<unsigned char> ack = in.ConsumeRemainingBytes<unsigned char>();
  if (wirehub::IsCommandAck(ack.data(), static_cast<int>(ack.size()), report, same_data)) {
    FUZZ_EXPECT(ack.size() >= wirehub::kCommandReportSize);
    FUZZ_EXPECT(ack[0] == wirehub::kCommandReportId && ack[1] == report[1]);
    FUZZ_EXPECT(!same_data || ack[2] == report[2]);
  }
  return 0;
}
