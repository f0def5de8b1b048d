-- The database's log mode: ARCHIVELOG or NOARCHIVELOG.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select log_mode from v$database;
