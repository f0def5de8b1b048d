-- How many error and warning lines (RMAN-, ORA-) the latest RMAN job wrote: a count, 0 when none.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select count(*) from v$rman_output where session_recid = (select max(session_recid) from v$rman_status)
  and (output like 'RMAN-%' or output like 'ORA-%');
