// A DLL that the tests never ship beside the stand-in built against it: the stand-in then fails to load the way a
// face-landmarker library does whose own DLLs are missing.

#if ARV_MISSING_DEPENDENCY_ITSELF
extern "C" __declspec(dllexport) int arvMissingDependencyValue() { return 1; }
#else
extern "C" __declspec(dllimport) int arvMissingDependencyValue();
extern "C" __declspec(dllexport) int arvStandInUsesMissingDependency() { return arvMissingDependencyValue(); }
#endif
