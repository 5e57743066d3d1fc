// libFuzzer's mutation entry point for the state and preset targets: the structure-aware mutator of StateMutator.h,
// with libFuzzer's own mutation as its fallback. Linked only where libFuzzer is (LLVMFuzzerMutate is its).

#include "StateMutator.h"

extern "C" std::size_t LLVMFuzzerMutate (std::uint8_t* data, std::size_t size, std::size_t maxSize);
extern "C" std::size_t LLVMFuzzerCustomMutator (std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed);

extern "C" std::size_t LLVMFuzzerCustomMutator (std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed)
{
    return arvfuzz::mutateStateInput (data, size, maxSize, seed, arvfuzz::mutatorVocabulary(), LLVMFuzzerMutate);
}
