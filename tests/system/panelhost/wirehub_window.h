// A whole Panelhost in-process over the real channel library: the program's
// singletons and QML window with libWirehub.so as the channel, started as
// main.cc starts them, for the system tests that drive it.
#pragma once

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "PANELHOST/src/ChannelSender.h"
#include "PANELHOST/src/PanelhostApp.h"
#include "PANELHOST/tests/TestSupport.h"
#include "Wirehub.h"

class WirehubWindow {
 public:
  // Loads the window and opens the channel; true once the window is shown.
  bool start() {
    panelhost::SetChannelSender(&m_sender);
    hooks = {[](panelhost::ChannelCallback cb) { Wirehub::Instance().InitChannel(std::move(cb)); },
             [] { Wirehub::Instance().Close(); }};
    engine = new QQmlApplicationEngine;
    if (!panelhost::StartWindow(*engine, hooks)) return false;
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
    return window && QTest::qWaitForWindowExposed(window);
  }

  // The program's shutdown; endSwitchyard as in panelhost::Shutdown.
  void stop(bool endSwitchyard) {
    if (engine) panelhost::Shutdown(hooks, endSwitchyard);
    panelhost::SetChannelSender(nullptr);
    delete engine;
    engine = nullptr;
    window = nullptr;
  }

  // The item of that objectName in `w` (default the main window).
  QQuickItem* item(const char* name, QQuickWindow* w = nullptr) const {
    return testsupport::FindItem((w ? w : window)->contentItem(), name);
  }

  panelhost::ChannelHooks hooks;
  QQmlApplicationEngine* engine = nullptr;
  QQuickWindow* window = nullptr;

 private:
  class Sender : public panelhost::IChannelSender {
   public:
    int PushMsg(int msgId, const std::string& json) override { return Wirehub::Instance().PushMsg(msgId, json); }
  };
  Sender m_sender;
};
