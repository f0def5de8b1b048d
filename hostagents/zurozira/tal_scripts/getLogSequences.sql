-- The latest archived log sequence of each redo thread: "<thread> <sequence>" a line, by thread.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select thread#, max(sequence#) from v$archived_log group by thread# order by thread#;
