# Writes OUTPUT, a header defining RNA_GIT_COMMIT as the commit SOURCE_DIR has
# checked out ("unknown" without git or its history), and leaves the file
# untouched when it already says so, so that an unchanged commit rebuilds
# nothing.
set(commit unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE rna_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rna_git_status ERROR_QUIET)
  if(rna_git_status EQUAL 0 AND rna_commit)
    set(commit ${rna_commit})
  endif()
endif()
set(text "#define RNA_GIT_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
