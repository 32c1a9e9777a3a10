# A fuzz target as a test: replays its corpus, then runs RUNS new inputs from a
# fixed seed, stopping after SECONDS if that is not 0. New inputs go to a
# scratch folder under WORK, never into the checked-in corpus; a crashing
# input is kept there as crash-<hash>. The registry store the test names
# (TARNFELL_REGISTRY, WORK/registry) starts empty.
#   cmake -DFUZZER=path -DCORPUS=dir -DRUNS=n [-DSECONDS=s] -DWORK=dir -P RunFuzzer.cmake
file(REMOVE_RECURSE ${WORK}/new ${WORK}/registry)
file(MAKE_DIRECTORY ${WORK}/new ${WORK}/artifacts)
set(dirs ${WORK}/new)
if(CORPUS)
  list(APPEND dirs ${CORPUS})
endif()
set(limit)
if(SECONDS)
  set(limit -max_total_time=${SECONDS})
endif()
execute_process(
  COMMAND ${FUZZER} -seed=1 -runs=${RUNS} ${limit} -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK}/artifacts/ ${dirs}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${WORK}/new)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input is in ${WORK}/artifacts/")
endif()
