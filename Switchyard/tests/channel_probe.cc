// Runs ChannelManager the way Switchyard does, in a folder whose
// NetworkChannel/ holds the libraries a test chose: Init, then
// StartUdpChannel; with "stop" it then calls StopUdpChannel.
#include <cstdio>
#include <cstring>

#include "Switchyard/src/channel_manager.h"
#include "VELKLog/log.h"

int main(int argc, char** argv) {
  auto* cm = switchyard::ChannelManager::GetInstance();
  cm->Init();
  printf("init done sender=%s\n", cm->tcp_oper() ? "set" : "none");
  fflush(stdout);
  bool started = cm->StartUdpChannel();
  printf("start ret=%d sender=%s\n", started ? 1 : 0, cm->tcp_oper() ? "set" : "none");
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "stop") == 0) cm->StopUdpChannel(true);
  return 0;
}
