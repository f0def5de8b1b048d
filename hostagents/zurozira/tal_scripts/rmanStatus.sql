-- The status of the latest RMAN job (V$RMAN_STATUS): COMPLETED, COMPLETED WITH WARNINGS, FAILED, ...
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select status from v$rman_status where start_time = (select max(start_time) from v$rman_status);
