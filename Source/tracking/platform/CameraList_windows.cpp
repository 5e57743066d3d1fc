/*
 * Lists video capture devices on Windows through Media Foundation. It initialises COM and Media
 * Foundation, enumerates device sources filtered to video capture, and returns each device's
 * enumeration index with its friendly name. Every interface and string obtained is released before
 * returning. When a stage fails, the list holds whatever was collected up to then, and it is empty
 * if enumeration never succeeded.
 */
#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../CameraList.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <objbase.h>
#include <windows.h>

#if JUCE_MSVC
#pragma comment(lib, "mfplat.lib")
#pragma comment(lib, "mf.lib")
#pragma comment(lib, "mfuuid.lib")
#pragma comment(lib, "ole32.lib")
#endif

namespace arv
{
std::vector<CameraDeviceInfo> listCameras()
{
    std::vector<CameraDeviceInfo> cameras;

    // Only S_OK and S_FALSE are balanced by CoUninitialize; a thread already in another apartment
    // mode still gets its list.
    const HRESULT comResult = ::CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED);
    const bool comInitialised = comResult == S_OK || comResult == S_FALSE;

    if (SUCCEEDED (::MFStartup (0x20070, 0)))
    {
        IMFAttributes* attributes = nullptr;
        IMFActivate** devices = nullptr;
        UINT32 count = 0;

        if (SUCCEEDED (::MFCreateAttributes (&attributes, 1)) &&
            SUCCEEDED (attributes->SetGUID (MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)) &&
            SUCCEEDED (::MFEnumDeviceSources (attributes, &devices, &count)))
        {
            cameras.reserve (count);

            for (UINT32 i = 0; i < count; ++i)
            {
                WCHAR* friendlyName = nullptr;
                UINT32 length = 0;
                juce::String name;

                // A device that has no readable name still gets an entry, named after its
                // position: "Camera 2" for the third.
                if (devices[i] == nullptr ||
                    FAILED (devices[i]->GetAllocatedString (MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &friendlyName, &length)) ||
                    friendlyName == nullptr)
                {
                    name = "Camera " + juce::String ((int) i);
                }
                else if (length > 0 && friendlyName[0] != 0)
                {
                    // Up to the reported length or the first NUL, whichever comes first.
                    UINT32 n = 0;

                    while (n < length && friendlyName[n] != 0)
                        ++n;

                    name = juce::String (
                        juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (friendlyName)), (size_t) n);
                }

                // A name that was read but is empty, or that starts with a NUL, leaves the entry
                // listed with an empty name.
                cameras.push_back ({ (int) i, name });

                if (friendlyName != nullptr)
                    ::CoTaskMemFree (friendlyName);

                // Each activation object is released here; the array holding them is freed
                // afterwards with CoTaskMemFree.
                if (devices[i] != nullptr)
                    devices[i]->Release();
            }

            ::CoTaskMemFree (devices);
        }

        // The attributes may exist even when a later step failed, so they are released outside the
        // success branch.
        if (attributes != nullptr)
            attributes->Release();

        ::MFShutdown();
    }

    if (comInitialised)
        ::CoUninitialize();

    return cameras;
}
} // namespace arv

#endif
