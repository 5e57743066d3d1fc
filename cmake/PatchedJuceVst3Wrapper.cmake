# Builds the VST3 client wrapper from a patched copy of Debian's JUCE module, leaving the
# installed files untouched. The patch (patches/juce-7.0.5-vst3-wrapper.patch) removes a
# per-block heap allocation and serves host blocks longer than announced in pieces; see README.
#
# The copy lives in the build tree: the whole juce_audio_plugin_client module (its sources
# include each other by relative paths) plus the one juce_audio_processors header the wrapper
# includes. The wrapper target compiles the copied module source and searches the copy first,
# so only its translation unit sees the patched files.

set(ARV_JUCE_PATCH "${CMAKE_CURRENT_LIST_DIR}/../patches/juce-7.0.5-vst3-wrapper.patch")
get_filename_component(ARV_JUCE_PATCH "${ARV_JUCE_PATCH}" ABSOLUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARV_JUCE_PATCH}")

function(arv_use_patched_juce_vst3_wrapper wrapper_target)
    get_target_property(modules juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
    if(NOT modules OR NOT EXISTS "${modules}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
        message(FATAL_ERROR "JUCE's juce_audio_plugin_client module was not found (got '${modules}')")
    endif()

    find_program(ARV_PATCH_PROGRAM patch REQUIRED)
    set(copy "${CMAKE_BINARY_DIR}/juce-vst3-patched")
    set(common "juce_audio_processors/format_types/juce_VST3Common.h")

    # Copy and patch again only when the patch or the installed JUCE changed, so a reconfigure
    # does not touch the copy's timestamps and rebuild the wrapper.
    file(SHA256 "${ARV_JUCE_PATCH}" patch_hash)
    file(SHA256 "${modules}/${common}" common_hash)
    file(SHA256 "${modules}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp" wrapper_hash)
    set(stamp "${JUCE_VERSION} ${modules} ${patch_hash} ${common_hash} ${wrapper_hash}")
    set(stamp_file "${copy}/.applied")
    if(EXISTS "${stamp_file}")
        file(READ "${stamp_file}" applied)
    endif()

    if(NOT "${applied}" STREQUAL "${stamp}")
        file(REMOVE_RECURSE "${copy}")
        file(COPY "${modules}/juce_audio_plugin_client" DESTINATION "${copy}")
        file(COPY "${modules}/${common}" DESTINATION "${copy}/juce_audio_processors/format_types")

        execute_process(
            COMMAND "${ARV_PATCH_PROGRAM}" --batch --forward --fuzz=0 -p1 -d "${copy}" -i "${ARV_JUCE_PATCH}"
            RESULT_VARIABLE result
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output)
        if(NOT result EQUAL 0)
            file(REMOVE_RECURSE "${copy}")
            message(FATAL_ERROR
                "The JUCE VST3 wrapper patch does not apply to JUCE ${JUCE_VERSION} in ${modules}:\n${output}\n"
                "Check whether this JUCE already carries the fix and drop or refresh ${ARV_JUCE_PATCH}.")
        endif()
        file(WRITE "${stamp_file}" "${stamp}")
        message(STATUS "JUCE VST3 wrapper: patched copy in ${copy}")
    endif()

    # The wrapper's sources come from the module's interface library; point them at the copy.
    set(entry "${copy}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
    get_target_property(sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
    list(TRANSFORM sources REPLACE "^.*/juce_audio_plugin_client/juce_audio_plugin_client_VST3\\.cpp$" "${entry}")
    list(FIND sources "${entry}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "Could not redirect the VST3 wrapper source to the patched copy: ${sources}")
    endif()
    set_property(TARGET juce_audio_plugin_client_VST3 PROPERTY INTERFACE_SOURCES "${sources}")

    # The wrapper includes <juce_audio_processors/format_types/juce_VST3Common.h>: search the copy first.
    target_include_directories(${wrapper_target} BEFORE PRIVATE "${copy}")
endfunction()
