#include "Streamlet/src/PluginLog.h"

void SetUpPluginLog() {}
