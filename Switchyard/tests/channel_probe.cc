// Runs ChannelManager the way Switchyard does, in a folder whose
// NetworkChannel/ holds the libraries a test chose: Init, then
// StartUdpChannel; then, by its argument, "stop": StopUdpChannel; "quit":
// EndProcess(0); "stop bridge": the stop for the exit, then another start.
// "quit first" ends with EndProcess(0) right after Init.
#include <cstdio>
#include <cstring>
#include <string>

#include "Switchyard/src/channel_manager.h"
#include "VELKLog/log.h"

int main(int argc, char** argv) {
  auto* cm = switchyard::ChannelManager::GetInstance();
  cm->Init();
  printf("init done sender=%s\n", cm->tcp_oper() ? "set" : "none");
  fflush(stdout);
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "quit first") switchyard::EndProcess(0);
  bool started = cm->StartUdpChannel();
  printf("start ret=%d sender=%s\n", started ? 1 : 0, cm->tcp_oper() ? "set" : "none");
  fflush(stdout);
  if (arg == "stop") cm->StopUdpChannel(true);
  if (arg == "quit") switchyard::EndProcess(0);
  if (arg == "stop bridge") {
    cm->StopBridgeForExit();
    printf("start after stop ret=%d\n", cm->StartTcpChannel() ? 1 : 0);
    fflush(stdout);
  }
  return 0;
}
