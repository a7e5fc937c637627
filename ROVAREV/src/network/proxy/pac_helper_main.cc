// UpkeeperPac: evaluates one proxy auto-configuration script for the proxy
// discovery (see PacScript.h).
#include "ROVAREV/src/network/proxy/PacScript.h"

int main(int argc, char** argv) { return VELK::sNetwork::PacScript::RunHelper(argc, argv); }
