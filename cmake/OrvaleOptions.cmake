# Warnings and sanitizers shared by every target of the project.
add_library(orvale_options INTERFACE)
target_compile_options(orvale_options INTERFACE -Wall -Wextra)

if(ORVALE_SANITIZE STREQUAL "address")
    set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(orvale_options INTERFACE ${_san})
    target_link_options(orvale_options INTERFACE ${_san})
elseif(ORVALE_SANITIZE STREQUAL "thread")
    set(_san -fsanitize=thread -fno-omit-frame-pointer)
    target_compile_options(orvale_options INTERFACE ${_san})
    target_link_options(orvale_options INTERFACE ${_san})
elseif(NOT ORVALE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ORVALE_SANITIZE must be empty, address or thread")
endif()

# The linker: mold, else lld, when installed and the compiler can drive it;
# linking a hundred test programs against the static libraries is much of a
# build's time with the system's default linker.
option(ORVALE_FAST_LINKER "Link with mold or lld when installed" ON)
if(ORVALE_FAST_LINKER)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=mold" ORVALE_LINKER_MOLD)
    if(ORVALE_LINKER_MOLD)
        add_link_options(-fuse-ld=mold)
    else()
        check_linker_flag(CXX "-fuse-ld=lld" ORVALE_LINKER_LLD)
        if(ORVALE_LINKER_LLD)
            add_link_options(-fuse-ld=lld)
        endif()
    endif()
endif()

# Debug information: empty keeps the build type's (-g with RelWithDebInfo);
# "lines" keeps only functions and line tables (-g1), enough for the
# sanitizers' and a debugger's stack traces with file and line, at a
# fraction of the compile, link and disk cost. The test command builds with
# "lines".
set(ORVALE_DEBUG_INFO "" CACHE STRING "Debug information: empty (the build type's) or lines (-g1)")
if(ORVALE_DEBUG_INFO STREQUAL "lines")
    add_compile_options(-g1)
elseif(NOT ORVALE_DEBUG_INFO STREQUAL "")
    message(FATAL_ERROR "ORVALE_DEBUG_INFO must be empty or lines")
endif()
