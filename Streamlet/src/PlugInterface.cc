// The plug-in's single export.
#include "Streamlet/src/Streamlet.h"

extern "C" __attribute__((visibility("default"))) IAVStreamInterface* CreatePlugInterface() {
  return Streamlet::GetInstance();
}
