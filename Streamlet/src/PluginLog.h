// Log set-up of the plug-in: its own program name (the library's file
// name), its log folder under ProgramData/Panelhost.
#pragma once

void SetUpPluginLog();
