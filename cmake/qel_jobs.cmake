# How many compilers Ninja runs at once: no more than the CPUs this process
# may run on (taskset counts), and no more than the memory available now
# holds at one compile's peak. The peaks are the largest compile measured
# with g++ 12 for each kind of build, rounded up (unity with debug info
# 2.27 GB, without 1.66 GB; file by file 0.95 GB and 0.77 GB); sanitizers
# get half as much again, an allowance rather than a measure. Links peak
# near 0.4 GB and are left to Ninja's -j (CMAKE_BUILD_PARALLEL_LEVEL), which
# still bounds every step. Re-evaluated at every configure, as scripts/build
# does; QEL_COMPILE_MB overrides the peak.
set(QEL_COMPILE_MB 0 CACHE STRING "Memory one compile may take, in MB, to size the count of compilers at once (0: this build's measured peak)")

if(QEL_COMPILE_MB)
  set(qel_compile_mb ${QEL_COMPILE_MB})
else()
  if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$" OR CMAKE_CXX_FLAGS MATCHES "(^| )-g")
    set(qel_debug_info ON)
  else()
    set(qel_debug_info OFF)
  endif()
  if(QEL_UNITY AND qel_debug_info)
    set(qel_compile_mb 2400)
  elseif(QEL_UNITY)
    set(qel_compile_mb 1800)
  elseif(qel_debug_info)
    set(qel_compile_mb 1000)
  else()
    set(qel_compile_mb 900)
  endif()
  if(QEL_SANITIZE)
    math(EXPR qel_compile_mb "${qel_compile_mb} * 3 / 2")
  endif()
endif()

execute_process(COMMAND nproc OUTPUT_VARIABLE qel_cpus OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE qel_nproc_status)
if(NOT qel_nproc_status EQUAL 0)
  cmake_host_system_information(RESULT qel_cpus QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(qel_compile_jobs ${qel_cpus})
if(EXISTS /proc/meminfo)
  file(STRINGS /proc/meminfo qel_avail REGEX "^MemAvailable:")
  string(REGEX MATCH "[0-9]+" qel_avail_kb "${qel_avail}")
  if(qel_avail_kb)
    math(EXPR qel_by_memory "${qel_avail_kb} / 1024 / ${qel_compile_mb}")
    if(qel_by_memory LESS qel_compile_jobs)
      set(qel_compile_jobs ${qel_by_memory})
    endif()
  endif()
endif()
if(qel_compile_jobs LESS 1)
  set(qel_compile_jobs 1)
endif()
set_property(GLOBAL PROPERTY JOB_POOLS qel_compile=${qel_compile_jobs})
set(CMAKE_JOB_POOL_COMPILE qel_compile)
set(qel_avail_text "")
if(qel_avail_kb)
  math(EXPR qel_avail_mb "${qel_avail_kb} / 1024")
  set(qel_avail_text ", ${qel_avail_mb} MB available")
endif()
message(STATUS "Compilers at once: ${qel_compile_jobs} (${qel_cpus} CPUs${qel_avail_text}, ${qel_compile_mb} MB each at most)")
