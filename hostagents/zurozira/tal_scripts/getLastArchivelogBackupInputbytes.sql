-- The bytes each archive-log backup job read that began after &1 and ended by &2 (YYYY-MM-DD HH24:MI:SS).
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
SET NUMWIDTH 20
select input_bytes from v$rman_backup_job_details where input_type = 'ARCHIVELOG'
and start_time > to_date('&1', 'YYYY-MM-DD HH24:MI:SS') and end_time <= to_date('&2', 'YYYY-MM-DD HH24:MI:SS');
