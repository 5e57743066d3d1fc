// Compiled as an engine file by the layering check, which expects this include to be refused: the
// plug-in's headers and the window's (ui/...) sit at the same level of the source tree.
#include "AurivaleAudioProcessor.h"
