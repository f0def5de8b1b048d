-- The database role.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select database_role from v$database;
