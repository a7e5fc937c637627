#include "PANELHOST/src/NetworkManager.h"

#include "PANELHOST/src/FileInfo.h"
#include "VELKLog/log.h"

NetworkManager::NetworkManager(QObject* parent)
    : QObject(parent), m_baseUrl(FileInfo::instance()->serverUrl()) {}

void NetworkManager::requestUserProfile() { LOG(INFO) << "requestUserProfile"; }
