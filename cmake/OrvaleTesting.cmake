# orvale_add_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <s>]
#                 [SANITIZER_CASES <gtest filter>] [OWN_NETWORK] [CASE_PER_PROCESS]
#                 [SUITE_PER_PROCESS] [PROPERTIES <CTest test properties...>])
#
# One executable per call. Each GoogleTest suite of a non-GUI program is one
# CTest test: one process runs the suite's cases in order, as GoogleTest
# runs them anyway (a sanitizer's start-up and leak check cost a tenth of a
# second of CPU per process, more than most cases; cmake/OrvaleSuiteTests.cmake).
# Every case of a GUI or end-to-end program is its own CTest test (its own
# process, with a web engine and a GL context of its own), unless the
# program is marked SUITE_PER_PROCESS (its cases leave nothing behind in
# the application, the web engine's profile or the X server that a later
# case would meet; a process start with a web engine costs about 0.7 s of
# CPU, under AddressSanitizer more). So is every
# case of a program marked CASE_PER_PROCESS: its cases look at what a
# process does once (the logger's start, settings read and libraries loaded
# on first use) or start and stop the native client's one thread. Cases of
# the other programs restore what they change of process-wide state
# (tests/support: ScopedRegistryReset, ScopedEmptyFramePool and the like).
# The label "tsan" marks the thread and event tests that also run under
# ThreadSanitizer. PROPERTIES adds further CTest properties to every CTest
# test of the executable, such as RESOURCE_LOCK for tests that share a fixed port.
#
# GUI and end-to-end programs (label "gui") run every case in the normal
# build; in the AddressSanitizer build only the cases named by
# SANITIZER_CASES (a GoogleTest filter, "*" for all) run, labelled
# "asan-gui" in every build (`ctest -N -L asan-gui` lists them). A GUI
# program without SANITIZER_CASES is not even built there. The set is
# chosen so that every GUI class and every outside-input path is reached at
# least once under the sanitizers (tests/client/gui/CMakeLists.txt and
# tests/e2e/CMakeLists.txt say which case reaches what).
#
# OWN_NETWORK runs each case (and the listing of the cases) in a network
# namespace of its own, for tests that bind a port fixed machine-wide, so
# that two runs on one machine never meet; see ORVALE_TEST_OWN_NETWORK.
include(GoogleTest)
find_package(GTest REQUIRED)

# PRE_TEST: the cases are listed when CTest starts, not after each link, so
# the build never waits on a listing.
set(ORVALE_TEST_DISCOVERY_MODE PRE_TEST CACHE STRING "gtest_discover_tests mode: PRE_TEST or POST_BUILD")
# Precompiled headers for the tests. Off: with GCC 12 a test file's time goes
# into instantiating and compiling its own code, not into reading headers
# (preprocessing 0.3 s of 12 s); a header of GoogleTest, Poco and the
# standard library made once saved no compiler time and cost 2-3 s of
# system time per file to map its 140 MB.
option(ORVALE_TEST_PCH "Precompile the headers every test includes (GoogleTest, Poco, Qt)" OFF)
# The tests' own code is compiled for debugging rather than speed (-Og): it
# waits on peers and windows far more than it computes, and compiles in half
# the time of -O2. The product's libraries they test keep the build type's
# flags.
set(ORVALE_TEST_OPTIMIZATION "-Og" CACHE STRING "Optimisation flags of the tests' own code (empty: the build type's)")
option(ORVALE_SANITIZE_ALL_GUI "In the AddressSanitizer build, build and run every GUI case, not only the asan-gui set"
       OFF)

# The ThreadSanitizer build compiles and registers only the tests labelled
# "tsan".
add_custom_target(orvale_tsan_tests)

# The sanitizer builds' test names start with the build's name, so that one
# CTest run can hold the tests of all three builds (scripts/test.sh).
set(ORVALE_TEST_PREFIX "")
if(ORVALE_SANITIZE STREQUAL "address")
    set(ORVALE_TEST_PREFIX "asan/")
elseif(ORVALE_SANITIZE STREQUAL "thread")
    set(ORVALE_TEST_PREFIX "tsan/")
endif()

# What every test program of this build runs under. ThreadSanitizer's
# shadow memory lies at fixed addresses that some kernels' address
# randomisation overlaps: its tests run without randomisation where setarch
# allows that.
set(ORVALE_TEST_LAUNCHER "")
if(ORVALE_SANITIZE STREQUAL "thread")
    execute_process(COMMAND setarch ${CMAKE_HOST_SYSTEM_PROCESSOR} -R true RESULT_VARIABLE _setarch_rc
                    OUTPUT_QUIET ERROR_QUIET)
    if(_setarch_rc EQUAL 0)
        set(ORVALE_TEST_LAUNCHER setarch ${CMAKE_HOST_SYSTEM_PROCESSOR} -R)
    endif()
endif()

# The tests' own code (programs and helpers) under AddressSanitizer without
# the undefined-behaviour checks: those stay on the product's libraries,
# where outside input is handled; on the tests' code they cost a quarter of
# its compile time and guard nothing a user runs.
add_library(orvale_test_checks INTERFACE)
if(ORVALE_SANITIZE STREQUAL "address")
    target_compile_options(orvale_test_checks INTERFACE -fno-sanitize=undefined)
endif()

# What every test program and shared test object is compiled with: where
# the helpers, the checked-in fixtures, the fixtures made at build time and
# the build tree are.
add_library(orvale_test_settings INTERFACE)
target_include_directories(orvale_test_settings INTERFACE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(orvale_test_settings INTERFACE
    ORVALE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    ORVALE_TEST_GENERATED_DIR="${CMAKE_BINARY_DIR}/tests/generated"
    ORVALE_BUILD_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(orvale_test_settings INTERFACE orvale_options orvale_test_checks)
if(ORVALE_TEST_OPTIMIZATION)
    separate_arguments(_test_opt UNIX_COMMAND "${ORVALE_TEST_OPTIMIZATION}")
    target_compile_options(orvale_test_settings INTERFACE ${_test_opt})
endif()

# orvale_test_library(<name> SOURCES <files...> LIBS <libs...>)
# A helper shared by several test programs, compiled once.
function(orvale_test_library name)
    cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${L_SOURCES})
    target_link_libraries(${name} PUBLIC ${L_LIBS} orvale_test_support orvale_test_settings GTest::gtest)
endfunction()

# The ThreadSanitizer suppressions go into every test program of that build;
# as objects, so that nothing has to refer to them for them to be linked.
if(ORVALE_SANITIZE STREQUAL "thread")
    add_library(orvale_tsan_suppressions OBJECT ${PROJECT_SOURCE_DIR}/tests/support/TsanSuppressions.cpp)
    target_link_libraries(orvale_tsan_suppressions PRIVATE orvale_options)
endif()

# Network namespaces of their own for the tests that bind a fixed port (the
# USB helper's 7679, the stand-in broker's 443 and 80 on its own loopback
# addresses): a small launcher (tests/support/own_network.sh) when this
# machine lets the build's user make one (root, or unprivileged user
# namespaces). Two runs on one machine then never meet; the X server is
# still reached through its socket file.
set(ORVALE_TEST_OWN_NETWORK AUTO CACHE STRING "Run fixed-port tests in a network namespace of their own: AUTO, ON or OFF")
set(ORVALE_OWN_NETWORK_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/own_network.sh)
# The resource locks by which tests sharing the machine's network take turns
# at a fixed port: not needed where each runs in a namespace of its own.
set(ORVALE_NETWORK_LOCKS port7679 orvale_standin_broker)
set(ORVALE_OWN_NETWORK_WORKS OFF)
if(NOT ORVALE_TEST_OWN_NETWORK STREQUAL "OFF")
    execute_process(COMMAND ${ORVALE_OWN_NETWORK_LAUNCHER} --check RESULT_VARIABLE _own_net_rc
                    OUTPUT_VARIABLE _own_net_out ERROR_VARIABLE _own_net_out OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_STRIP_TRAILING_WHITESPACE)
    if(_own_net_rc EQUAL 0)
        set(ORVALE_OWN_NETWORK_WORKS ON)
        message(STATUS "Fixed-port tests run in network namespaces of their own")
    elseif(ORVALE_TEST_OWN_NETWORK STREQUAL "ON")
        message(FATAL_ERROR "ORVALE_TEST_OWN_NETWORK=ON, but no network namespace can be made: ${_own_net_out}")
    else()
        message(STATUS "Fixed-port tests share the machine's network (no network namespace can be made: "
                       "${_own_net_out}); they are serialised by resource locks, and two runs on one machine "
                       "may meet on port 7679 and the broker's ports")
    endif()
endif()

# The precompiled headers: one for the GoogleTest/Poco programs and one for
# the Qt programs, each made once by a program of its own and reused by every
# test program of its kind (a precompiled header is valid only under the
# flags it was made with, so the makers are linked like the tests).
if(ORVALE_TEST_PCH)
    add_executable(orvale_test_pch ${PROJECT_SOURCE_DIR}/tests/support/pch/PchProgram.cpp)
    target_link_libraries(orvale_test_pch PRIVATE orvale_test_support orvale_test_settings GTest::gtest
                                                  GTest::gmock GTest::gtest_main)
    target_precompile_headers(orvale_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/pch/TestPch.h)
endif()

function(orvale_add_test name)
    cmake_parse_arguments(T "OWN_NETWORK;CASE_PER_PROCESS;SUITE_PER_PROCESS" "TIMEOUT;SANITIZER_CASES;PCH"
                          "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    if(NOT T_PCH)
        set(T_PCH orvale_test_pch)
    endif()
    set(gui OFF)
    if("gui" IN_LIST T_LABELS)
        set(gui ON)
    endif()
    # The AddressSanitizer build runs only the chosen GUI cases; a program
    # with none is left out of its build (the target stays, for the calls
    # that name it, but nothing builds or runs it).
    set(filter "")
    set(skip OFF)
    if(gui AND ORVALE_SANITIZE STREQUAL "address" AND NOT ORVALE_SANITIZE_ALL_GUI)
        if(NOT T_SANITIZER_CASES)
            set(skip ON)
        elseif(NOT T_SANITIZER_CASES STREQUAL "*")
            set(filter TEST_FILTER ${T_SANITIZER_CASES})
        endif()
    endif()
    if(skip)
        add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    else()
        add_executable(${name} ${T_SOURCES})
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} orvale_test_support orvale_test_settings GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    if(ORVALE_SANITIZE STREQUAL "thread")
        target_link_libraries(${name} PRIVATE orvale_tsan_suppressions)
    endif()
    if(ORVALE_TEST_PCH)
        target_precompile_headers(${name} REUSE_FROM ${T_PCH})
    endif()
    if(T_OWN_NETWORK AND ORVALE_OWN_NETWORK_WORKS)
        # In a namespace of its own a fixed port is the test's alone: the
        # locks that take turns at one machine-wide are left out.
        set(kept "")
        set(drop_next OFF)
        foreach(item IN LISTS T_PROPERTIES)
            if(drop_next AND item IN_LIST ORVALE_NETWORK_LOCKS)
                list(POP_BACK kept)
            else()
                list(APPEND kept "${item}")
            endif()
            set(drop_next OFF)
            if(item STREQUAL "RESOURCE_LOCK")
                set(drop_next ON)
            endif()
        endforeach()
        set(T_PROPERTIES ${kept})
    endif()
    set(props TIMEOUT ${T_TIMEOUT})
    list(APPEND props ${T_PROPERTIES})
    # Listing and running go through the launchers.
    set(launcher ${ORVALE_TEST_LAUNCHER})
    if(T_OWN_NETWORK AND ORVALE_OWN_NETWORK_WORKS)
        list(APPEND launcher ${ORVALE_OWN_NETWORK_LAUNCHER})
    endif()
    if(launcher)
        set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
    endif()
    if("tsan" IN_LIST T_LABELS)
        add_dependencies(orvale_tsan_tests ${name})
    elseif(ORVALE_SANITIZE STREQUAL "thread")
        set(skip ON)
    endif()
    if(skip)
        return()
    endif()
    # The sanitizer set's cases as a regular expression over the CTest names
    # "Prefix/Suite.Case/Param".
    set(sanitizer_regex "")
    if(gui AND T_SANITIZER_CASES)
        string(REPLACE ":" ";" patterns "${T_SANITIZER_CASES}")
        foreach(pattern IN LISTS patterns)
            string(REPLACE "." "\\\\." pattern "${pattern}")
            string(REPLACE "*" ".*" pattern "${pattern}")
            string(REPLACE "?" "." pattern "${pattern}")
            list(APPEND sanitizer_regex "${pattern}")
        endforeach()
        # (CMake's expressions take at most nine groups: the alternatives
        # share theirs.)
        string(REPLACE ";" "|" sanitizer_regex "${sanitizer_regex}")
        set(sanitizer_regex "^(.*/)?(${sanitizer_regex})$")
    endif()
    if((NOT gui OR T_SUITE_PER_PROCESS) AND NOT T_CASE_PER_PROCESS)
        # A process per suite (see the top of this file). In the
        # AddressSanitizer build a GUI suite runs only its cases of the
        # sanitizer set; in every build a suite with one of them is labelled
        # "asan-gui".
        set(only_sanitizer_cases OFF)
        if(filter)
            set(only_sanitizer_cases ON)
        endif()
        set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
        string(CONCAT content
             "set(_orvale_program [==[${name}]==])\n"
             "set(_orvale_case_regex \"${sanitizer_regex}\")\n"
             "set(_orvale_only_matching ${only_sanitizer_cases})\n"
             "set(_orvale_prefix [==[${ORVALE_TEST_PREFIX}]==])\n"
             "set(_orvale_exe [==[$<TARGET_FILE:${name}>]==])\n"
             "set(_orvale_launcher [==[${launcher}]==])\n"
             "set(_orvale_list [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])\n"
             "set(_orvale_timeout ${T_TIMEOUT})\n"
             "set(_orvale_labels [==[${T_LABELS}]==])\n"
             "set(_orvale_props [==[${T_PROPERTIES}]==])\n"
             "include([==[${PROJECT_SOURCE_DIR}/cmake/OrvaleSuiteTests.cmake]==])\n")
        file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
        return()
    endif()
    # Names without the parameter's printed value ("  # GetParam() = ..."):
    # CTest keeps each test's past run time, by which it runs the longest
    # first, in a file split at blanks, and a name with a blank has none.
    set(prefix "")
    if(ORVALE_TEST_PREFIX)
        set(prefix TEST_PREFIX ${ORVALE_TEST_PREFIX})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${ORVALE_TEST_DISCOVERY_MODE}
                         NO_PRETTY_VALUES TEST_LIST ${name}_TESTS ${prefix} ${filter} PROPERTIES ${props})
    # The discovered tests' properties cannot carry a list: a second label
    # would be read as a property name and the properties after it lost. The
    # labels are set once CTest has read the discovered tests (in PRE_TEST
    # mode, after the listing that CTest runs first). The sanitizer set's
    # cases get the label "asan-gui" besides.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    if(sanitizer_regex)
        set(regex "${sanitizer_regex}")
        # A filter that names no case of a built program (a case renamed)
        # would drop the program from the sanitizer pass unseen: it is a
        # failing test.
        string(CONCAT content
             "set(${name}_SANITIZER_CASES_FOUND OFF)\n"
             "foreach(test IN LISTS ${name}_TESTS)\n"
             "    if(test MATCHES \"${regex}\")\n"
             "        set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABELS};asan-gui\")\n"
             "        set(${name}_SANITIZER_CASES_FOUND ON)\n"
             "    else()\n"
             "        set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
             "    endif()\n"
             "endforeach()\n"
             "if(NOT ${name}_SANITIZER_CASES_FOUND AND EXISTS \"$<TARGET_FILE:${name}>\")\n"
             "    add_test(${ORVALE_TEST_PREFIX}${name}_SANITIZER_CASES_MATCH_NOTHING ${name}_SANITIZER_CASES_MATCH_NOTHING)\n"
             "endif()\n")
        file(GENERATE OUTPUT ${labels_file} CONTENT "${content}")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    elseif(T_LABELS)
        file(WRITE ${labels_file}
             "foreach(test IN LISTS ${name}_TESTS)\n"
             "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
             "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
endfunction()

# orvale_add_gui_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <s>]
#                     [PROCESSORS <n>] [SANITIZER_CASES <gtest filter>] [OWN_NETWORK] [SUITE_PER_PROCESS]
#                     [PROPERTIES <CTest test properties...>])
#
# A test of the real GUI under an X server (scripts/test.sh starts one
# Xvfb for the whole run; alone: xvfb-run -a -s "-screen 0 1920x1080x24").
# Label "gui"; the PROCESSORS weight (default 2) keeps only a few web
# engines running at once. In the sanitizer build, address and
# undefined-behaviour errors fail the test; leaks are not checked (below).
if(TARGET orvale_gui)
    # The GUI tests' main, compiled once for all of them; and their
    # precompiled header.
    find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
    add_library(orvale_gui_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/gui/GuiTestMain.cpp)
    target_link_libraries(orvale_gui_test_main PRIVATE orvale_gui orvale_test_settings GTest::gtest Qt5::Test)
    if(ORVALE_TEST_PCH)
        add_executable(orvale_gui_test_pch ${PROJECT_SOURCE_DIR}/tests/support/pch/PchProgram.cpp)
        target_link_libraries(orvale_gui_test_pch PRIVATE orvale_gui orvale_test_support orvale_test_settings
                                                          Qt5::Test GTest::gtest GTest::gmock GTest::gtest_main)
        target_precompile_headers(orvale_gui_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/pch/GuiTestPch.h)
    endif()
endif()
function(orvale_add_gui_test name)
    cmake_parse_arguments(G "OWN_NETWORK;SUITE_PER_PROCESS" "TIMEOUT;PROCESSORS;SANITIZER_CASES"
                          "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    if(NOT G_TIMEOUT)
        set(G_TIMEOUT 120)
    endif()
    if(NOT G_PROCESSORS)
        set(G_PROCESSORS 2)
    endif()
    set(props PROCESSORS ${G_PROCESSORS} ${G_PROPERTIES})
    if(ORVALE_SANITIZE STREQUAL "address")
        # strict_string_checks stays off here: X's keyboard library copies
        # counted, unterminated names with strndup, which that mode reports
        # although nothing past the count is read.
        # Leak checking is off for the GUI tests: in a process that has run
        # the GL driver, LeakSanitizer's tracer now and then meets a bogus
        # dynamic-TLS range of the main thread and crashes ("Tracer caught
        # signal 11"), failing a test whose assertions all passed;
        # scanning without TLS instead reports every object Qt keeps only
        # in thread-local storage. Address and undefined-behaviour errors
        # still fail these tests, and the non-GUI tests check for leaks.
        # Run one with detect_leaks=1 to look at leaks (the suppressions for
        # the libraries' own come with GuiTestMain.cpp).
        list(APPEND props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:strict_string_checks=0")
    endif()
    set(cases "")
    if(G_SANITIZER_CASES)
        set(cases SANITIZER_CASES ${G_SANITIZER_CASES})
    endif()
    if(G_OWN_NETWORK)
        list(APPEND cases OWN_NETWORK)
    endif()
    if(G_SUITE_PER_PROCESS)
        list(APPEND cases SUITE_PER_PROCESS)
    endif()
    orvale_add_test(${name}
        SOURCES ${G_SOURCES}
        LIBS ${G_LIBS} orvale_gui_test_support orvale_gui_test_main
        LABELS gui ${G_LABELS}
        TIMEOUT ${G_TIMEOUT}
        PCH orvale_gui_test_pch
        ${cases}
        PROPERTIES ${props})
endfunction()
