#include "PANELHOST/src/DeviceCheck.h"

void DeviceCheck::loadRules(const QString& path) { m_rulesPath = path; }

void DeviceCheck::scan(DeviceControl*) {}
