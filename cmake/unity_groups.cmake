# Compiles the sources of `target` in `count` unity groups. A source's group comes from a hash of its
# path, so adding or removing a file changes no other file's group: the files compiled together stay
# the same, and a name two of them define at file scope clashes only when one of them is new.
function(qx_unity_groups target count)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${source})
    string(MD5 digest "${path}")
    string(SUBSTRING "${digest}" 0 4 head)
    math(EXPR group "0x${head} % ${count}")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP "${target}_${group}")
  endforeach()
endfunction()
