// QML-facing control of the device's camera ("ptz" in QML).
#pragma once

#include <mutex>

#include <QObject>

class CameraControl : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool autoFraming READ autoFraming WRITE setAutoFraming NOTIFY autoFramingChanged FINAL)
  Q_PROPERTY(bool smartFraming READ smartFraming WRITE setSmartFraming NOTIFY smartFramingChanged FINAL)

 public:
  enum ManualDirection {
    Manual_ZoomIn = 0,
    Manual_ZoomOut = 1,
    Manual_Up = 2,
    Manual_Down = 3,
    Manual_Left = 4,
    Manual_Right = 5
  };
  Q_ENUM(ManualDirection)
  enum ButtonStatus { Btn_Down = 0, Btn_Up = 1 };
  Q_ENUM(ButtonStatus)
  enum PresetAction { Preset_Apply = 0, Preset_Save = 1 };
  Q_ENUM(PresetAction)
  enum PresetNumber { Preset_P1 = 0, Preset_P2 = 1, Preset_P3 = 2 };
  Q_ENUM(PresetNumber)

  explicit CameraControl(QObject* parent = nullptr);

  bool autoFraming() const;
  bool smartFraming() const;

  Q_INVOKABLE void scale(int Key, int BtnStatus);
  Q_INVOKABLE void preset(int PresetNum, int PresetStatus);
  Q_INVOKABLE void requestStatus();
  Q_INVOKABLE void setAutoFraming(bool newAutoFraming, int direction = 0);
  Q_INVOKABLE void setSmartFraming(bool newSmartFraming, int direction = 0);

  // Camera on/off reported by the device (message id 21).
  void setCameraSwitch(int sw);

 signals:
  void cameraSwitch(int sw);
  void autoFramingChanged();
  void smartFramingChanged();

 private:
  // Guards the two switches: QML writes them on the GUI thread, the channel
  // handler on the receive thread. Signals are emitted after it is released.
  mutable std::mutex m_mutex;
  bool m_autoFraming = false;
  bool m_smartFraming = false;
};
