# Configures the project in WORK_DIR with an interpreter that cannot import
# pytest (PYTHON started with -S, so without its site-packages) and checks that
# the configure warning names that interpreter and -DPython_EXECUTABLE, and that
# a registered Python test fails with the very same sentence, not with pytest's
# own import error. Then, when PYTHON itself imports pytest, configures the
# same directory again with -DPython_EXECUTABLE=PYTHON, as the sentence
# advises, and checks that the warning is gone and the test runs pytest.
# Arguments: SOURCE_DIR, WORK_DIR, GENERATOR, C_COMPILER, CXX_COMPILER, PYTHON.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(fake ${WORK_DIR}/python3-without-pytest)
file(WRITE ${fake} "#!/bin/sh\nexec '${PYTHON}' -S \"$@\"\n")
file(CHMOD ${fake} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${fake} -c "import pytest" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "${fake} still imports pytest: the check has no interpreter without it")
endif()

# configure(<interpreter> <stderr variable>): configures WORK_DIR/build.
function(configure python err_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DVADOZE_PYTHON_ONLY=ON -DVADOZE_BENCH=OFF -DPython_EXECUTABLE=${python}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring with ${python} failed:\n${out}\n${err}")
  endif()
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()

# run_module_test(<output variable> <exit status variable>): runs py_test_module.
function(run_module_test out_var rc_var)
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/build -R "^py_test_module$"
      --output-on-failure
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

configure(${fake} err)
string(REGEX MATCH "[^\n]*pytest[^\n]*" warning "${err}")
string(STRIP "${warning}" sentence)
if(NOT err MATCHES "CMake Warning" OR sentence STREQUAL "")
  message(FATAL_ERROR "configuring with ${fake} gave no warning about pytest:\n${err}")
endif()
foreach(part "${fake}" "-DPython_EXECUTABLE=/usr/bin/python3")
  string(FIND "${sentence}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the warning does not name ${part}:\n${sentence}")
  endif()
endforeach()

# The module is not built: the sentence has to come before anything imports it.
run_module_test(out rc)
string(FIND "${out}" "${sentence}" at)
if(rc EQUAL 0 OR at EQUAL -1 OR out MATCHES "No module named")
  message(FATAL_ERROR "py_test_module did not fail with the warning's sentence\n"
    "  ${sentence}\nbut (exit ${rc}):\n${out}")
endif()

execute_process(COMMAND ${PYTHON} -c "import pytest" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(STATUS "${PYTHON} cannot import pytest either: the advised reconfigure is not checked")
  return()
endif()
configure(${PYTHON} err)
if(err MATCHES "pytest")
  message(FATAL_ERROR "configuring again with ${PYTHON} still warns:\n${err}")
endif()
# pytest runs now, and stops at the missing module.
run_module_test(out rc)
string(FIND "${out}" "${sentence}" at)
if(rc EQUAL 0 OR NOT at EQUAL -1 OR NOT out MATCHES "No module named 'vadoze'")
  message(FATAL_ERROR "after configuring with ${PYTHON}, py_test_module did not run pytest (exit ${rc}):\n${out}")
endif()
message(STATUS "the warning and py_test_module agree: ${sentence}")
