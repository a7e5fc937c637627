/*
 * Turns QML camera actions into channel messages and keeps the two framing switches, which QML or
 * the device may change. The setters compare, store and decide what to send under the mutex, and
 * emit their change signal only after it is released. Only a direction of 0 sends the new value to
 * the device, so a value the device reported is not echoed back.
 */
#include "PANELHOST/src/CameraControl.h"

#include "PANELHOST/src/ChannelSender.h"
#include "PANELHOST/src/DealChannelMsg.h"
#include "VELKLog/log.h"

CameraControl::CameraControl(QObject* parent) : QObject(parent) {}

bool CameraControl::autoFraming() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_autoFraming;
}

bool CameraControl::smartFraming() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_smartFraming;
}

void CameraControl::scale(int Key, int BtnStatus) {
  panelhost::SendToChannel(18, DealChannelMsg::BuildScale(Key, BtnStatus));
}

void CameraControl::preset(int PresetNum, int PresetStatus) {
  panelhost::SendToChannel(19, DealChannelMsg::BuildPreset(PresetNum, PresetStatus));
}

void CameraControl::requestStatus() {
  for (int id : {14, 16, 21}) panelhost::SendToChannel(id, DealChannelMsg::BuildRequest(id));
}

void CameraControl::setAutoFraming(bool newAutoFraming, int direction) {
  bool smart = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unchanged value returns before logging, sending or emitting, so repeated writes cause no
    // signal.
    if (m_autoFraming == newAutoFraming) return;
    LOG(INFO) << "direction:" << direction << ", m_autoFraming:" << m_autoFraming
              << ", newAutoFraming:" << newAutoFraming;
    m_autoFraming = newAutoFraming;
    smart = m_smartFraming;
    if (direction == 0) {
      panelhost::SendToChannel(
          13, DealChannelMsg::BuildNotifyValue(13, "autoframestatus", newAutoFraming ? 1 : 0));
      // Turning auto framing on while smart framing is already on also resends smart framing's
      // status 1.
      if (newAutoFraming && smart)
        panelhost::SendToChannel(15, DealChannelMsg::BuildNotifyValue(15, "smartframestatus", 1));
    }
  }
  emit autoFramingChanged();
}

void CameraControl::setSmartFraming(bool newSmartFraming, int direction) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_smartFraming == newSmartFraming) return;
    LOG(INFO) << "direction:" << direction << ", m_smartFraming:" << m_smartFraming
              << ", newSmartFraming:" << newSmartFraming;
    m_smartFraming = newSmartFraming;
    if (direction == 0)
      panelhost::SendToChannel(
          15, DealChannelMsg::BuildNotifyValue(15, "smartframestatus", newSmartFraming ? 1 : 0));
  }
  emit smartFramingChanged();
}

void CameraControl::setCameraSwitch(int sw) {
  LOG(INFO) << "camera switch:" << sw;
  emit cameraSwitch(sw);
}
