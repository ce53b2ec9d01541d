# The commit and time a build was configured from, for `zelfs2 -v`.
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE ZELFS_COMMIT_ID OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR NOT ZELFS_COMMIT_ID MATCHES "^[0-9a-f]+$")
  string(REPEAT "0" 40 ZELFS_COMMIT_ID)
endif()
string(TIMESTAMP ZELFS_BUILD_TIME "%Y-%m-%d %H:%M:%S UTC" UTC)
