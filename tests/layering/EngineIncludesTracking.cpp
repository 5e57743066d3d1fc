// Compiled as an engine file by the layering check, which expects this include to be refused.
#include "tracking/HeadPoseRecord.h"
