-- The block change tracking status.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select status from v$block_change_tracking;
