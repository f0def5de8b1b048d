-- The archive-log bytes of an average day of the last &1 days.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
SET NUMWIDTH 20
select ceil(nvl(sum(blocks * block_size), 0) / greatest(&1, 1)) from v$archived_log where first_time >= sysdate - &1;
