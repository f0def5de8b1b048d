-- The database compatibility.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select value from v$parameter where upper(name)='COMPATIBLE';
