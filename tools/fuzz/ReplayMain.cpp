// Runs a fuzz target once on each given input (a file, or every file in a folder), the way a libFuzzer binary runs
// the files it is given: for builds without libFuzzer (g++), whose ctest replays the inputs that once broke
// something. Arguments that start with '-' are libFuzzer's options and are ignored, so both take one command line.

#include "FuzzSupport.h"

#include <iostream>

int main (int argc, char* argv[])
{
    LLVMFuzzerInitialize (&argc, &argv);

    int count = 0;
    for (int i = 1; i < argc; ++i)
    {
        if (argv[i][0] == '-')
            continue;
        const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (argv[i]));
        auto files = path.isDirectory() ? path.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false)
                                        : juce::Array<juce::File> { path };
        files.sort();
        for (const auto& file : files)
        {
            juce::MemoryBlock input;
            if (! file.loadFileAsData (input))
            {
                std::cerr << "cannot read " << file.getFullPathName() << std::endl;
                return 1;
            }
            std::cout << "Running " << file.getFullPathName() << std::endl;
            LLVMFuzzerTestOneInput (static_cast<const std::uint8_t*> (input.getData()), input.getSize());
            ++count;
        }
    }
    std::cout << count << " inputs replayed, none failed" << std::endl;
    return 0;
}
