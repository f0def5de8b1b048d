-- The bytes of the logs archived since &1 (YYYY-MM-DD HH24:MI:SS).
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
SET NUMWIDTH 20
select nvl(sum(blocks * block_size), 0) from v$archived_log
where first_time >= to_date('&1', 'YYYY-MM-DD HH24:MI:SS');
