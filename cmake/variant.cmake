# telemetry_variant(TARGET VARIANT): TARGET_VARIANT, the library or executable TARGET built once
# more from the same sources with the same settings, for a build that compiles them with other
# flags (the caller adds those to TARGET_VARIANT). Where TARGET links another of the project's
# libraries, the copy links that library's VARIANT instead; a library's variant is static.
function(telemetry_variant target variant)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  list(TRANSFORM sources PREPEND ${source_dir}/)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    add_executable(${target}_${variant} ${sources})
  else()
    add_library(${target}_${variant} STATIC ${sources})
  endif()
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
    foreach(scope "" INTERFACE_)
      get_target_property(values ${target} ${scope}${property})
      if(values)
        list(TRANSFORM values REPLACE "^(telemetry_[a-z]+)$" "\\1_${variant}")
        set_property(TARGET ${target}_${variant} APPEND PROPERTY ${scope}${property} ${values})
      endif()
    endforeach()
  endforeach()
endfunction()
