# The layers of the project's libraries, from the bottom:
#
#   platform < common < video, tunnel, virtualhere (USB) < shell < native client < GUI
#
# Each library's target links only libraries below it. Every header can be
# named from anywhere (includes name their folder from src/), so the link
# keeps the layers: one check program per library links the library whole,
# every object and not only those some program happens to need, with
# nothing but what the library links itself. A call into a higher layer then
# fails the build with an undefined reference that names the function.
option(ORVALE_LAYER_CHECK "Link each library alone to check the layering" ON)
if(ORVALE_LAYER_CHECK)
    foreach(lib orvale_platform orvale_common orvale_video orvale_tunnel orvale_virtualhere orvale_shell
                orvale_nativeclient orvale_gui)
        if(TARGET ${lib})
            add_executable(orvale_layer_check_${lib} ${PROJECT_SOURCE_DIR}/cmake/LayerCheck.cpp)
            target_link_libraries(orvale_layer_check_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
            set_target_properties(orvale_layer_check_${lib} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                                        ${CMAKE_BINARY_DIR}/layer-check)
        endif()
    endforeach()
endif()
