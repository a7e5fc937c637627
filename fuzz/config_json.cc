// Panelhost's config.json (the device rules) and the devices they are
// matched against. Input: the file's text, then optionally a NUL and
// NUL-separated instance identifiers and friendly names, in pairs (at most
// four pairs; without them, the camera bar's devices as the scan shows them).
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <cstdint>
#include <string>

#include "PANELHOST/src/DeviceCheck.h"
#include "fuzz/fuzz_support.h"

namespace {

bool IsAscii(const QString& s) {
  for (const QChar c : s)
    if (c.unicode() > 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QString path = QString::fromStdString(velk_fuzz::Scratch() + "/config.json");
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype end = input.indexOf('\0');
  const QByteArray text = end < 0 ? input : input.left(end);

  QList<DevicePair> devices;
  if (end >= 0) {
    const QList<QByteArray> fields = input.mid(end + 1).split('\0');
    for (qsizetype i = 0; i + 1 < fields.size() && devices.size() < 4; i += 2)
      devices << DevicePair{QString::fromUtf8(fields[i]), QString::fromUtf8(fields[i + 1])};
  } else {
    devices = {{"USB\\VID_351E&PID_026F&MI_02\\1-3&0002\\CARD12", "Simulated camerabar"},
               {"USB\\VID_351E&PID_026F&MI_01\\1-3&0001\\VIDEO14", "Simulated camerabar"},
               {"USB\\VID_351E&PID_026F&MI_02\\1-3&0002\\PCMC12D0C", "Microphone (Simulated camerabar)"},
               {"USB\\VID_351E&PID_026F&MI_02\\1-3&0002\\PCMC12D0P", "Speakers (Simulated camerabar)"}};
  }

  {
    QFile f(path);
    FUZZ_EXPECT(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_EXPECT(f.write(text) == text.size());
  }
  DeviceCheck check;
  if (!check.ReadJsonConfig(path)) {
    FUZZ_EXPECT(check.rules().isEmpty());
    return 0;
  }
  const auto& rules = check.rules();
  for (auto it = rules.cbegin(); it != rules.cend(); ++it) {
    FUZZ_EXPECT(it.key() == "velkmic" || it.key() == "velkcam" || it.key() == "velkspeaker");
    FUZZ_EXPECT(!it.value().isEmpty());
    for (const DevicePair& d : devices) {
      const bool matched = check.matchRules(it.key(), it.value(), d);
      // A filter that is contained in the identifier or the name (ignoring
      // case) matches, whatever it means as an expression. Only plain ASCII
      // is checked: beyond it the expression's case folding and QString's
      // differ.
      bool contained = false;
      for (const DeviceRule& r : it.value()) {
        FUZZ_EXPECT(r.section == it.key());
        if (IsAscii(r.filter) && IsAscii(d.first) && IsAscii(d.second) &&
            (d.first.contains(r.filter, Qt::CaseInsensitive) || d.second.contains(r.filter, Qt::CaseInsensitive)))
          contained = true;
      }
      if (contained) FUZZ_EXPECT(matched);
    }
  }
  return 0;
}
