-- The latest archived log sequence that this standby received of each redo thread: "<thread> <sequence>" a line, by
-- thread.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select thread#, max(sequence#) from v$archived_log where registrar = 'RFS' group by thread# order by thread#;
