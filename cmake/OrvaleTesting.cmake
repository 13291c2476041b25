# orvale_add_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <s>]
#                 [PROPERTIES <CTest test properties...>])
#
# One executable per call; every GoogleTest case becomes its own CTest test
# (its own process), so process-wide state such as the program logger, the
# configuration registry or the live-thread list starts clean in each test.
# The label "tsan" marks the thread and event tests that also run under
# ThreadSanitizer. PROPERTIES adds further CTest properties to every case of
# the executable, such as RESOURCE_LOCK for tests that share a fixed port.
include(GoogleTest)
find_package(GTest REQUIRED)

# The ThreadSanitizer build compiles only the tests labelled "tsan".
add_custom_target(orvale_tsan_tests)

function(orvale_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    if(ORVALE_SANITIZE STREQUAL "thread")
        list(APPEND T_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/TsanSuppressions.cpp)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} orvale_test_support GTest::gtest GTest::gmock GTest::gtest_main
                                          orvale_options)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    # Where checked-in fixtures, fixtures made at build time and the build
    # tree are.
    target_compile_definitions(${name} PRIVATE
        ORVALE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
        ORVALE_TEST_GENERATED_DIR="${CMAKE_BINARY_DIR}/tests/generated"
        ORVALE_BUILD_DIR="${CMAKE_BINARY_DIR}")
    set(props TIMEOUT ${T_TIMEOUT})
    list(APPEND props ${T_PROPERTIES})
    if("tsan" IN_LIST T_LABELS)
        add_dependencies(orvale_tsan_tests ${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${props})
    if(T_LABELS)
        # The discovered tests' properties cannot carry a list: a second
        # label would be read as a property name and the properties after it
        # lost. The labels are set once CTest has read the discovered tests.
        set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
        file(WRITE ${labels_file}
             "foreach(test IN LISTS ${name}_TESTS)\n"
             "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
             "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
endfunction()

# orvale_add_gui_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <s>]
#                     [PROCESSORS <n>] [PROPERTIES <CTest test properties...>])
#
# A test of the real GUI under an X server (scripts/test.sh starts one
# Xvfb for the whole run; alone: xvfb-run -a -s "-screen 0 1920x1080x24").
# Label "gui"; the PROCESSORS weight (default 2) keeps only a few web
# engines running at once. In the sanitizer build, address and
# undefined-behaviour errors fail the test; leaks are not checked (below).
function(orvale_add_gui_test name)
    cmake_parse_arguments(G "" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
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
    orvale_add_test(${name}
        SOURCES ${G_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/gui/GuiTestMain.cpp
        LIBS ${G_LIBS} orvale_gui_test_support
        LABELS gui ${G_LABELS}
        TIMEOUT ${G_TIMEOUT}
        PROPERTIES ${props})
endfunction()
