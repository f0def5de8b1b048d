-- The number of redo log groups and the redo log size.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select count(group#), max(bytes) from v$log;
