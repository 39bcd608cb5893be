# What the slow suites take in the sanitizer build on a busy machine, in seconds: the longest
# seen in a whole `make test` beside other builds and tests (every processor taken, some twice
# over) and in runs pinned to two processors shared with a spinner, rounded up. A suite's CTest
# limit is twice what it takes here and at least three minutes, so a hung suite fails within
# minutes rather than half an hour, while a slow machine leaves room. Suites not listed take
# under a minute there. A suite that grows past its limit fails as timed out: measure it as
# above (`ctest` prints each suite's time) and list it or mend it.
set(CALLOVERDINE_SUITE_SECONDS
  "LiveUpgradeProcess=710"
  "RepositoryWorkers=600"
  "FileChanges=530"
  "RepositoryShares=500"
  "HostileOutput=380"
  "LargeRepositories=300"
  "CrowdedHistories=260"
  "OutputBounds=250"
  "SignIn=240"
  "DaemonProcess=190"
  "DaemonEndToEnd=180"
  "Layout=170"
  "HostileHistories=170"
  "TerminalRouteLoneCrowds=160"
  "TerminalRouteCrowds=160"
  "RepositoryWriteWorkers=140"
  "TerminalRouteNatCrowds=130"
  "TerminalRouteLateHellos=130"
  "LiveList=130"
  "TerminalParking=110"
  "TerminalRouteSlowLoneCrowds=110"
  "WebTransport=100"
  "CheckpointRestore=100"
  "TerminalLifetime=100"
  "TerminalRouteMappedCrowds=90"
  "QuicStreams=90"
  "Service=90"
  "WorkflowSourceScan=80"
  "PtyLifetime=80"
  "WebAccount=80"
  "SharedClientSession=80"
  "WorktreeService=70"
  "HistoryQueries=70"
  "TerminalRouteSlowLinks=70"
)
set(CALLOVERDINE_SUITE_LEAST_LIMIT 180)

# The CTest limit of `suite`, into `out`.
function(calloverdine_suite_limit suite out)
  set(limit ${CALLOVERDINE_SUITE_LEAST_LIMIT})
  foreach(entry IN LISTS CALLOVERDINE_SUITE_SECONDS)
    if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      math(EXPR twice "2 * ${CMAKE_MATCH_2}")
      if(twice GREATER limit)
        set(limit ${twice})
      endif()
    endif()
  endforeach()
  set(${out} ${limit} PARENT_SCOPE)
endfunction()
