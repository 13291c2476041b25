# Build constants that the program logs with its build environment: the OS
# version of the building system and the versions of the build tools (empty
# when a tool is absent). Included from the directory that builds
# system/ZulSystemInfo.cpp, the only source that reads them.
set(_orvale_build_os "")
if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release _orvale_os_lines REGEX "^VERSION_ID=")
    if(_orvale_os_lines)
        list(GET _orvale_os_lines 0 _orvale_os_line)
        string(REGEX REPLACE "^VERSION_ID=[\"']?([^\"']*)[\"']?$" "\\1" _orvale_build_os "${_orvale_os_line}")
    endif()
endif()

function(_orvale_tool_version result program)
    find_program(_orvale_tool_${program} ${program})
    set(_version "")
    if(_orvale_tool_${program})
        execute_process(COMMAND ${_orvale_tool_${program}} --version
                        OUTPUT_VARIABLE _out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 10)
        string(REGEX MATCH "[0-9]+(\\.[0-9]+)+" _version "${_out}")
    endif()
    set(${result} "${_version}" PARENT_SCOPE)
endfunction()

_orvale_tool_version(_orvale_git_version git)
_orvale_tool_version(_orvale_nasm_version nasm)
_orvale_tool_version(_orvale_yasm_version yasm)
_orvale_tool_version(_orvale_closure_version closure-compiler)

set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/system/ZulSystemInfo.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    "ORVALE_BUILD_OS_VERSION=\"${_orvale_build_os}\""
    "ORVALE_CMAKE_VERSION=\"${CMAKE_VERSION}\""
    "ORVALE_GIT_VERSION=\"${_orvale_git_version}\""
    "ORVALE_NASM_VERSION=\"${_orvale_nasm_version}\""
    "ORVALE_YASM_VERSION=\"${_orvale_yasm_version}\""
    "ORVALE_CLOSURE_VERSION=\"${_orvale_closure_version}\"")
