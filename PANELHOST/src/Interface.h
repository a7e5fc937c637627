// Holder of the service objects that QML and the rest of the program reach.
#pragma once

#include <QObject>

#include "PANELHOST/src/CameraControl.h"
#include "PANELHOST/src/DBManager.h"
#include "PANELHOST/src/NetworkManager.h"

class Interface : public QObject {
  Q_OBJECT
 public:
  static Interface* instance();

  NetworkManager& networkManager() { return m_networkManager; }
  DBManager& dbManager() { return m_dbManager; }
  CameraControl& cameraControl() { return m_cameraControl; }

 private:
  Interface() = default;

  NetworkManager m_networkManager;
  DBManager m_dbManager;
  CameraControl m_cameraControl;
};
