-- How many days of archived logs the database remembers: whole days since the first archived log's start.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select nvl(ceil(sysdate - min(first_time)), 0) from v$archived_log;
