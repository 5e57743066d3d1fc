// Windows builds link libmysofa 1.3.2 or later as it is: its memory reader bounds its seek itself, so a memory parse is
// libmysofa's own, with nothing wrapped and nothing checked (see MysofaMemorySeek_linux.cpp for the 1.3.1 build).

#include <juce_core/juce_core.h>

#if JUCE_WINDOWS

#include "../MysofaMemoryReader.h"

#include <mysofa.h>

namespace arv
{
bool mysofaMemoryReaderIsChecked() noexcept { return false; }

MYSOFA_HRTF* parseMysofaMemory (const char* data, std::size_t size, int& code, MysofaMemoryParse& parse)
{
    if (parse.expectedBlock == nullptr)
    {
        parse.expectedBlock = data;
        parse.expectedSize = size;
    }
    code = 0;
    return mysofa_load_data (data, size, &code);
}
} // namespace arv

#endif
