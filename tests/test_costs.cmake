# The seconds the suite's longest tests take (under the sanitizers, the
# slower build). ctest starts the costliest tests first; it learns every
# test's time from its own runs (Testing/Temporary/CTestCostData.txt), but a
# fresh clone has none, and ran these in the order they were declared: the
# two-and-a-half-minute one among the last, with the other jobs idle behind
# it. Included by ctest after the discovered tests; a name that is not
# there (a filtered run, a renamed test) is passed over. A parameterised
# test's name is ctest's: gtest's name, two spaces and "# GetParam() = "
# with the parameter as gtest prints it.
foreach(entry
    "ServiceE2E.ASilentReaderEndsTheServiceWithStatusOneForARestart=152"
    "Operations/FaultSweep.EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement/reenrollment_and_delete_during_restore  # GetParam() = reenrollment_and_delete_during_restore=85"
    "Flows/CrashSweep.AKillAtAnyStepLosesNothing/reenrollment  # GetParam() = reenrollment=84"
    "Seeds/ConvergenceProperty.EveryReaderReachesTheFullSyncStateAfterTheLastFault/seed1  # GetParam() = 1=79"
    "Seeds/ConvergenceProperty.EveryReaderReachesTheFullSyncStateAfterTheLastFault/seed4  # GetParam() = 4=75"
    "Seeds/ConvergenceProperty.EveryReaderReachesTheFullSyncStateAfterTheLastFault/seed2  # GetParam() = 2=75"
    "Flows/CrashSweep.AKillAtAnyStepLosesNothing/enroll_user  # GetParam() = enroll_user=69"
    "Seeds/ConvergenceProperty.EveryReaderReachesTheFullSyncStateAfterTheLastFault/seed3  # GetParam() = 3=67"
    "ServiceE2E.CouchDbGoingAwayAndComingBack=65"
    "TrailE2E.OutageThenKillThenStartLosesNothingAndWritesNothingTwice=63"
    "TrailE2E.DatabaseCouchDbRefusesIsAnErrorLineAndInTheStatus=62"
    "ConsoleInBrowser.EveryScreenAsAPersonUsesIt=53"
    "Operations/FaultSweep.EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement/dropped_after_committed_enrollment_write  # GetParam() = dropped_after_committed_enrollment_write=49"
    "Operations/FaultSweep.EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement/enrollment_after_failed_record_write  # GetParam() = enrollment_after_failed_record_write=47"
    "Flows/CrashSweep.AKillAtAnyStepLosesNothing/startup_reconcile  # GetParam() = startup_reconcile=47"
    "Operations/FaultSweep.EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement/reenrollment_times_out  # GetParam() = reenrollment_times_out=45"
    "Operations/FaultSweep.EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement/enroll_user  # GetParam() = enroll_user=45"
    "Operations/FaultSweep.EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement/reconcile  # GetParam() = reconcile=24"
    "Flows/CrashSweep.AKillAtAnyStepLosesNothing/delete_all  # GetParam() = delete_all=24"
    "FleetDifferential.TheChangeDrivenSyncReachesWhatAFullSyncReaches=23"
    "MqttServiceTest.AFloodDuringAnIdentificationIsBoundedAndEveryV2RequestAnswered=21"
    "Flows/CrashSweep.AKillAtAnyStepLosesNothing/reconcile  # GetParam() = reconcile=19"
    "Operations/FaultSweep.EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement/delete_then_peer_enrollment  # GetParam() = delete_then_peer_enrollment=18"
    "DemoWalkthrough.RunsWordForWordAgainstTheDemo=17"
    "Operations/FaultSweep.EveryStepFailedOnceKeepsReaderAndCouchDbInAgreement/identify  # GetParam() = identify=16"
    "Flows/CrashSweep.AKillAtAnyStepLosesNothing/enroll_by_badge  # GetParam() = enroll_by_badge=16"
    )
  string(REGEX MATCH "^(.*)=([0-9]+)$" _ "${entry}")
  set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES COST ${CMAKE_MATCH_2})
endforeach()
